// Canon's shutter codes: 1/32 stop per unit with the maker's third-stop steps.

#include "metadata/makers/CMetadataParserCIFF.h"

namespace {

struct shutterCode_s {
    int32_t code;
    float seconds;
};

const shutterCode_s kShutterCodes[] = {
    {-160, 30.0f},      {-148, 25.0f},      {-144, 20.0f},      {-128, 15.0f},      {-116, 13.0f},
    {-112, 10.0f},      {-96, 8.0f},        {-80, 6.0f},        {-76, 5.0f},        {-64, 4.0f},
    {-52, 3.2f},        {-48, 3.0f},        {-44, 2.5f},        {-32, 2.0f},        {-20, 1.6f},
    {-16, 1.5f},        {-12, 1.3f},        {0, 1.0f},          {12, 0.8f},         {16, 0.7f},
    {20, 0.6f},         {32, 0.5f},         {44, 0.4f},         {52, 0.3f},         {64, 1 / 4.0f},
    {76, 1 / 5.0f},     {84, 1 / 6.0f},     {96, 1 / 8.0f},     {108, 1 / 10.0f},   {116, 1 / 13.0f},
    {128, 1 / 15.0f},   {140, 1 / 20.0f},   {148, 1 / 25.0f},   {160, 1 / 30.0f},   {172, 1 / 40.0f},
    {176, 1 / 45.0f},   {180, 1 / 50.0f},   {192, 1 / 60.0f},   {204, 1 / 80.0f},   {208, 1 / 90.0f},
    {212, 1 / 100.0f},  {224, 1 / 125.0f},  {236, 1 / 160.0f},  {240, 1 / 180.0f},  {244, 1 / 200.0f},
    {256, 1 / 250.0f},  {268, 1 / 320.0f},  {272, 1 / 360.0f},  {276, 1 / 400.0f},  {288, 1 / 500.0f},
    {300, 1 / 640.0f},  {304, 1 / 750.0f},  {308, 1 / 800.0f},  {320, 1 / 1000.0f}, {332, 1 / 1250.0f},
    {336, 1 / 1500.0f}, {340, 1 / 1600.0f}, {352, 1 / 2000.0f}, {364, 1 / 2500.0f}, {368, 1 / 3000.0f},
    {372, 1 / 3200.0f}, {384, 1 / 4000.0f},
};

}  // namespace

float canonExposureTimeForCode(int32_t code) {
    if (code < -160) return 30.0f;
    if (code > 384) return 1 / 4000.0f;
    const shutterCode_s* best = &kShutterCodes[0];
    for (const shutterCode_s& c : kShutterCodes)
        if (std::abs(c.code - code) < std::abs(best->code - code)) best = &c;
    return best->seconds;
}
