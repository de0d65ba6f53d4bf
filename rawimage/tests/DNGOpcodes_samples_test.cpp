// The opcode stage on a real lossy DNG: its OpcodeList2 holds the three MapPolynomials that the lossy
// decoder applies while decoding, so the stage leaves them out and has nothing to do.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "rawimage/DNGOpcodeStage.h"
#include "rawimage/tests/RawImageFixture.h"
#include "testing/Samples.h"

using namespace rawimage_test;

namespace {

class DNGOpcodesSamplesTest : public RawImageFixture {};

TEST_F(DNGOpcodesSamplesTest, PolynomialsOfTheLossyDecoderAreNotAppliedAgain) {
    TELMORA_REQUIRE_SAMPLES();
    const auto path = telmora::testing::samplesDir() / "dng/lossy-linearraw-opcodelist2-acr11-canon-6d.dng";
    CRawImage* raw = openBytes(telmora::testing::fileBytes(path), "6.dng");
    ASSERT_NE(raw, nullptr) << path;
    ASSERT_EQ(lastParser->opcodeList2.size(), 3u);
    const opcodeSelection_s selection = dngOpcodeSelection(*raw);
    for (const COpcodeRef& op : lastParser->opcodeList2) {
        EXPECT_EQ(op->opcodeID(), uint32_t(kOpcodeMapPolynomial));
        EXPECT_TRUE(selection.skips(*op));
    }
    EXPECT_FALSE(dngOpcodeStage(*raw).changesSamples());
    EXPECT_EQ(raw->processingUnpacker(), raw->unpacker());
    EXPECT_FALSE(dngOpcodeList3(*raw));
}

}  // namespace
