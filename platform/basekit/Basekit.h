#pragma once
// Everything of Basekit.
#include "platform/basekit/Bundle.h"
#include "platform/basekit/Collections.h"
#include "platform/basekit/DateFormatter.h"
#include "platform/basekit/Format.h"
#include "platform/basekit/Object.h"
#include "platform/basekit/PropertyList.h"
#include "platform/basekit/Values.h"
