/*
 * Pins the table of raw plugin records that GetRawPluginsInfo returns: its size, its order and the
 * fields of each record. The function returns an array of record pointers and writes the count and
 * a format number through its arguments. One test checks that repeated calls give the same table,
 * the other walks it against lists kept in table order.
 */
#include "frame/PluginRecords.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "frame/PluginOptions.h"

namespace {

TEST(GetRawPluginsInfo, SameTableOnEveryCall) {
    uint32_t count = 0;
    uint32_t format = 0;
    const imagePluginRecord_s* const* first = GetRawPluginsInfo(&count, &format);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(count, 27u);
    EXPECT_EQ(format, 16u);
    const imagePluginRecord_s* const* second = GetRawPluginsInfo(&count, &format);
    // Compares addresses, not contents, so a table or record rebuilt for each call would fail.
    EXPECT_EQ(first, second);
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(first[i], second[i]);
}

TEST(GetRawPluginsInfo, RecordsInTableOrder) {
    // Extensions carry a dot at both ends and can repeat, as ".orf." does three times, so the type
    // identifier is what tells records apart.
    const char* expected[27][2] = {
        {"com.canon.tif-raw-image", ".tif."},      {"com.adobe.raw-image", ".dng."},
        {"com.dxo.raw-image", ".dxo."},            {"com.canon.cr2-raw-image", ".cr2."},
        {"com.leafamerica.raw-image", ".mos."},    {"com.hasselblad.fff-raw-image", ".fff."},
        {"com.hasselblad.3fr-raw-image", ".3fr."}, {"com.nikon.raw-image", ".nef."},
        {"com.nikon.nrw-raw-image", ".nrw."},      {"com.pentax.raw-image", ".pef."},
        {"com.samsung.raw-image", ".srw."},        {"com.sony.raw-image", ".srf."},
        {"com.sony.sr2-raw-image", ".sr2."},       {"com.sony.arw-raw-image", ".arw."},
        {"com.epson.raw-image", ".erf."},          {"com.kodak.raw-image", ".dcr."},
        {"com.canon.crw-raw-image", ".crw."},      {"com.fuji.raw-image", ".raf."},
        {"com.panasonic.raw-image", ".raw."},      {"com.panasonic.rw2-raw-image", ".rw2."},
        {"com.leica.raw-image", ".raw."},          {"com.leica.rwl-raw-image", ".rwl."},
        {"com.konicaminolta.raw-image", ".mrw."},  {"com.olympus.sr-raw-image", ".orf."},
        {"com.olympus.or-raw-image", ".orf."},     {"com.olympus.raw-image", ".orf."},
        {"com.phaseone.raw-image", ".iiq."},
    };
    // Runs parallel to the list above: 768 at index 6 belongs to "com.hasselblad.3fr-raw-image". A
    // new record needs an entry at the same index in both.
    const uint64_t headerLengths[27] = {12, 512, 512, 12, 512, 4, 768, 4, 4, 4, 4, 46, 4, 4,
                                        4,  4,   14,  8,  4,   4, 4,   4, 4, 4, 4, 4,  16};
    uint32_t count = 0;
    const imagePluginRecord_s* const* table = GetRawPluginsInfo(&count, nullptr);
    // Stops the test on another count, since the loop would otherwise index past the 27 expected
    // rows.
    ASSERT_EQ(count, 27u);
    for (uint32_t i = 0; i < count; ++i) {
        const imagePluginRecord_s* r = table[i];
        ASSERT_NE(*r->typeIdentifier, nullptr);
        EXPECT_EQ((*r->typeIdentifier)->utf8(), expected[i][0]) << i;
        EXPECT_STREQ(r->extensions, expected[i][1]) << i;
        EXPECT_EQ(r->headerLength, headerLengths[i]) << i;
        EXPECT_EQ(r->compareOptions, &_SXImagePluginCompareOptionsRaw) << i;
        EXPECT_NE(r->matchHeader, nullptr);
        EXPECT_NE(r->initRaw, nullptr);
        EXPECT_NE(r->initThumbnail, nullptr);
        EXPECT_EQ(r->hostFlags, 0x19000u);
        // The OR of the five fields is zero only if each of them is zero.
        EXPECT_EQ(r->reserved32 | r->reserved40 | r->reserved72 | r->reserved80 | r->reserved88, 0u);
    }
}

}  // namespace
