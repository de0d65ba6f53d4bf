/*
 * Turns the values that the Canon parsers collect into decoders, white balance and black and white
 * levels, and registers the parsers and raw image classes with the factories. White balance mostly
 * takes one path: asShotWhiteBalance finds a start position, either from the camera plugin or from
 * a shot word translated through a map, and the class's colorBalanceAtIndex reads three values
 * there from its own record. createUnpacker usually lets the plugin base choose first and builds
 * the family's decoder only when none was made. Results that are built lazily, such as the sRAW
 * interpolator and the CRW white level, are kept in members guarded by mSensorMutex.
 */
#include "makers/canon/CRawImageCanon.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/CTelmoraException.h"
#include "makers/canon/CCIFFImageParser.h"
#include "makers/canon/CCanonRawImageParser.h"
#include "rawimage/RawImageCreation.h"
#include "support/CCameraPlugin.h"
#include "support/FactoryRegistry.h"
#include "tiles/CSRAWInterpolator.h"
#include "unpack/CCanonCompressedUnpacker.h"
#include "unpack/CLosslessJpegUnpacker.h"

namespace {

const char* const kMakerNote = "IFD0:EXIF:MAKERNOTE";
const char* const kColorBalance1 = "IFD0:EXIF:MAKERNOTE:ColorBalance1";
const char* const kG9WhiteBalance = "IFD0:EXIF:MAKERNOTE:G9WhiteBalance";
const char* const kShotInfo = "IFD0:EXIF:MAKERNOTE:ShotInfo";
const char* const kBlackLevels = "IFD0:EXIF:MAKERNOTE:BLACKLEVELS";
const char* const kCIFFShotInfo = "CIFF:CanonShotInfo";
const char* const kCIFFColorInfo1 = "CIFF:CanonColorInfo1";
const char* const kCIFFColorInfo2 = "CIFF:CanonColorInfo2";
const char* const kCIFFColorBalance = "CIFF:ColorBalance";

// The effectiveBlackLevelSource() value that makes blackLevelOffset try the black levels recorded
// in the file before those of the base class.
constexpr uint32_t kBlackLevelFromTag = 10;

// White-balance words to table indices.
const std::vector<uint32_t> kG9Map = {2, 10, 18, 26, 34, 58, 66, 2, 2, 2, 2, 2, 2, 2, 42, 66, 74, 50};
// Start positions within the maker note, indexed by the white-balance word: three times the word,
// except that words 6 and 9 fall back to the first triple. Word 4 gives 12, word 9 gives 0.
const std::vector<uint32_t> kTIFMap = {0, 3, 6, 9, 12, 15, 0, 21, 24, 0, 30, 33};
// Used from method version 4 on. Words 0, 6, 15 and 16 are answered in asShotWhiteBalance before
// this table is consulted, so their entries here have no effect there.
const std::vector<uint32_t> kG5MapA = {40, 48, 52, 56, 60, 68, 40, 40, 40, 40, 40, 40, 40, 40, 64, 40, 40, 40};
// Used below method version 4. It has 11 entries, and a word above 10 yields position 0 from
// indexedMakerValue, not the 40 that fills the tail of the table.
const std::vector<uint32_t> kG5MapB = {44, 48, 52, 56, 60, 44, 40, 40, 40, 40, 40};

bk::Ref<bk::Object> boolean(bool v) { return bk::retained(static_cast<bk::Object*>(bk::Boolean::of(v))); }

// A null name matches nothing, so valueForKey can test its keys without a null check of its own.
bool nameIs(const bk::String* name, const char* text) { return name && name->utf8() == text; }

unpackSize_s unpackSize(const geomSize_t& s) {
    return unpackSize_s{uint32_t(safeuint32(int64_t(s.width)).value()), uint32_t(safeuint32(int64_t(s.height)).value())};
}

}  // namespace

// Family base

bk::Ref<bk::Object> CRawImageCanonBase::valueForKey(const bk::String* name) {
    // Answered for the whole family: a raw image whose parser is not a CR2 parser reports false
    // here instead of passing the key on to the base.
    if (nameIs(name, "isMultipleExposure")) return boolean(cr2ParserFlag());
    return CRawImagePluginBase::valueForKey(name);
}

// Gives -1 both when the plugin has no offset and as the fallback of callAtBoundary, so callers
// need only test for a negative value.
int32_t CRawImageCanonBase::daylightMultipliersOffset() {
    int32_t offset = -1;
    return callAtBoundary([&] { return mCameraPlugin->daylightMultipliersOffset(offset) ? offset : -1; }, -1);
}

// Reads a word and translates it through the map. An empty map returns the word itself, which lets
// callers test the raw setting; a word beyond the map gives 0, which callers must accept as a
// start position or replace. With kG9Map, word 14 gives 42 and word 18 gives 0.
uint32_t CRawImageCanonBase::indexedMakerValue(const std::string& key, const std::vector<uint32_t>& map) {
    CTagValueParser<unsigned int> reader;
    const uint32_t v = parser()->makerArrayValue(key, reader);
    if (map.empty()) return v;
    return v < map.size() ? map[v] : 0;
}

// The reader's class decides how the words become values; this only sets where it starts and asks
// for three. Any start position the reader already had is overwritten. The result can have another
// size than three, so callers that index it check the size first.
std::vector<double> CRawImageCanonBase::readMakerTriple(uint32_t start, const std::string& key,
                                                        CIndexTagValueParser<unsigned int>& reader) {
    reader.setStartIndex(start);
    return parser()->makerArrayAsDoubles(key, reader, 3);
}

bool CRawImageCanonBase::cr2ParserFlag() {
    auto* cr2 = dynamic_cast<CCanonCR2ImageParser*>(parser());
    return cr2 && cr2->storedFlag();
}

// Builds a diagonal correction from how this body's recorded daylight balance differs from the
// reference balance of ccref(). Both are divided by their middle value first, so their overall
// scales cancel out. With a reference of 2.0, 1.0, 1.5 and daylight values of 2000, 1000, 1600, kr
// is 2.0 / 2.0 = 1 and kb is 1.5 / 1.6 = 0.9375. An empty matrix means that no correction could be
// derived.
CMatrix CRawImageCanonBase::makerCameraCalibration() {
    if (isDNG()) return CRawImagePluginBase::makerCameraCalibration();
    const std::vector<double> ref = ccref();
    if (ref.size() != 3) return CMatrix();
    const int32_t d = daylightMultipliersOffset();
    if (d < 0) return CMatrix();
    const std::vector<double> day = colorBalanceAtIndex(uint32_t(d));
    if (day.size() != 3) return CMatrix();
    const double kr = (ref[0] / ref[1]) / (day[0] / day[1]);
    const double kb = (ref[2] / ref[1]) / (day[2] / day[1]);
    // The limits are reciprocals of each other (1 / 0.8 = 1.25), so a deviation is treated alike
    // in both directions. The finite test also catches a division by a zero level. One unusable
    // factor discards both, so a half correction is not applied.
    auto usable = [](double k) { return std::isfinite(k) && k >= 0.8 && k <= 1.25; };
    if (!usable(kr) || !usable(kb)) return CMatrix();
    CMatrix m = CMatrix::identity(3);
    m[0][0] = kr;
    m[2][2] = kb;
    return m.rounded(10000);
}

std::vector<double> CRawImageCanonBase::blackLevelOffset() {
    // When the record cannot be read as black levels, control drops through to the base class, so
    // selecting this source does not by itself guarantee levels from the file.
    if (effectiveBlackLevelSource() == kBlackLevelFromTag) {
        std::vector<double> levels;
        if (parser()->blackLevelArray(kBlackLevels, levels)) return levels;
    }
    return CRawImagePluginBase::blackLevelOffset();
}

// CR2

template <typename U, typename... Extra>
std::shared_ptr<U> CRawImageCanonCR2Base::makeLosslessJpegUnpacker(Extra... extra) {
    // Extra arguments go to the unpacker's constructor after the four common ones, which is how
    // the sRAW decoder receives its multipliers and settings.
    auto u = std::make_shared<U>(parser()->stream(), rawDataOffset(), unpackSize(effectiveSensorSize()),
                                 effectiveActiveRect(), extra...);
    u->setClampingAllowed(false);
    // The cast is to the base shared by the CR2 and TIF parsers, because that is where the slice
    // widths are kept. With another kind of parser the unpacker keeps its own default slices.
    if (auto* cr2 = dynamic_cast<CCanonRawImageParser*>(parser())) u->setSlices(cr2->sliceWidths());
    return u;
}

void CRawImageCanonCR2Base::createUnpacker() {
    // The base may already have chosen an unpacker for this camera; the lossless JPEG one is only
    // the default and must not replace it.
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    mUnpacker = makeLosslessJpegUnpacker<CLosslessJpegUnpacker>();
}

bk::Ref<bk::Object> CRawImageCanonCR2Base::valueForKey(const bk::String* name) {
    auto* cr2 = dynamic_cast<CCanonCR2ImageParser*>(parser());
    if (nameIs(name, "aspectRatioCrop")) {
        if (cr2) {
            // Despite its name, storedValuePair supplies four numbers: left, top, width and
            // height. An override must keep all four, because they are indexed here without a size
            // check.
            const std::vector<int32_t> a = cr2->storedValuePair();
            return bk::retained(static_cast<bk::Object*>(autoreleasedIntRectArray(a[0], a[1], a[2], a[3])));
        }
        // Without a CR2 parser there is no recorded aspect crop, so the active area is given in
        // the same order of left, top, width and height.
        const geomRect_t r = effectiveActiveRect();
        return bk::retained(
            static_cast<bk::Object*>(autoreleasedIntRectArray(r.origin.x, r.origin.y, r.size.width, r.size.height)));
    }
    if (nameIs(name, "firmwareVersion"))
        return bk::retained(static_cast<bk::Object*>(autoreleasedNumberFromUInt32(cr2 ? uint32_t(cr2->firmwareVersion()) : 0)));
    return CRawImageCanonBase::valueForKey(name);
}

// The index is a position within the colour-balance record, not the number of a preset.
std::vector<double> CRawImageCanonCR2Base::colorBalanceAtIndex(uint32_t index) {
    CCanonD60WhiteBalanceTagParser reader;
    return readMakerTriple(index, kColorBalance1, reader);
}

// An ordinary shot returns the values at the plugin's offset as the reader delivers them. A
// multiple exposure instead has its levels turned into multipliers relative to the middle one:
// levels 500, 1000, 800 become 2.0, 1.0, 1.25.
std::vector<double> CRawImageCanonCR2Base::asShotWhiteBalance() {
    const uint16_t o = cameraMultipliersOffset();
    if (!cr2ParserFlag()) return colorBalanceAtIndex(o);
    std::vector<double> L;
    switch (cameraMultipliersChannelCount()) {
        case 4:
            L = colorBalanceAtIndex(o);
            break;
        case 3: {
            // Three-channel records use the plain indexed reader, not the D60 reader behind
            // colorBalanceAtIndex. A channel count other than 3 or 4 throws.
            CIndexTagValueParser<unsigned int> reader(o);
            L = parser()->makerArrayAsDoubles(kColorBalance1, reader, 3);
            break;
        }
        default:
            throwTelmoraException();
    }
    if (L.size() < 3) throwTelmoraException();
    return {L[1] / L[0], L[1] / L[1], L[1] / L[2]};
}

double CRawImageCanonCR2Base::whiteLevelThresholdMultiplier() { return cf2Flag515() ? 0.6 : 1.0; }

bool CRawImageCanonCR2Base::cf2Flag515() {
    auto* cr2 = dynamic_cast<CCanonCR2ImageParser*>(parser());
    return cr2 && cr2->cf2Flag515();
}

// Throws when the plugin has no offset, unlike the channel count below, which has a usable
// default. Returning 0 would make callers read the start of the record as colour values.
uint16_t CRawImageCanonCR2Base::cameraMultipliersOffset() {
    uint16_t offset = 0;
    if (!mCameraPlugin->cameraMultipliersOffset(offset)) throwTelmoraException();
    return offset;
}

uint16_t CRawImageCanonCR2Base::cameraMultipliersChannelCount() {
    uint16_t count = 4;
    return callAtBoundary([&] { return mCameraPlugin->cameraMultipliersChannelCount(count) ? count : uint16_t(4); },
                          uint16_t(4));
}

// sRAW

void CRawImageCanonSRawBase::createUnpacker() {
    // The first setup value selects the decoder: 11 means the sRAW one, and anything else, or no
    // setup at all, takes the ordinary CR2 path. For 11 two more values are required, a flag and a
    // number that are handed to the decoder, and the base class is not asked for an unpacker.
    const std::vector<int32_t> setup = unpackerSetup();
    if (setup.empty() || setup[0] != 11) {
        CRawImageCanonCR2Base::createUnpacker();
        return;
    }
    if (setup.size() < 3) throwTelmoraException();
    const std::vector<double> m = colorBalanceAtIndex(uint32_t(srawMultipliers()));
    if (m.size() != 3) throwTelmoraException();
    std::array<uint32_t, 3> halved;
    // Halved and then truncated to a whole number, so a multiplier of 2047 is passed on as 1023.
    for (size_t i = 0; i < 3; ++i) halved[i] = uint32_t(m[i] * 0.5);
    auto u = makeLosslessJpegUnpacker<CLosslessJpegSRawUnpacker>(halved, setup[1] != 0, uint32_t(setup[2]));
    u->setSamplesPerPixel(3);
    mUnpacker = u;
    if (!mUnpacker) throwTelmoraException();
}

// Always starts at position 63, without asking the plugin for an offset or treating multiple
// exposures separately as the CR2 base does.
std::vector<double> CRawImageCanonSRawBase::asShotWhiteBalance() { return colorBalanceAtIndex(63); }

geomRect_t CRawImageCanonSRawBase::cropRect() {
    const packedRect_s c = parser()->defaultCrop();
    return makeGeomRect(int32_t(c.x()), int32_t(c.y()), int32_t(c.width()), int32_t(c.height()));
}

// Zero for each of the four sensor phases, so a caller that subtracts these levels leaves the sRAW
// samples unchanged.
std::vector<double> CRawImageCanonSRawBase::blackLevels() { return {0, 0, 0, 0}; }

CInterpolator* CRawImageCanonSRawBase::interpolator() {
    // From method version 7 on the CR2 interpolator is used; older versions build the sRAW one
    // once and return the same object afterwards.
    if (methodVersion() >= 7) return CRawImageCanonCR2Base::interpolator();
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (!mInterpolator) {
        CInterpolator* made = CSRAWInterpolator::create(this);
        if (!made) throwTelmoraException();
        // The member is a plain pointer, so the reference that keeps the interpolator alive
        // between calls has to be taken explicitly.
        made->retain();
        mInterpolator = made;
    }
    return mInterpolator;
}

// Returns the position of the multipliers in the colour-balance record, not the multipliers
// themselves; -1 stands for no position.
int32_t CRawImageCanonSRawBase::srawMultipliers() {
    int32_t offset = -1;
    return callAtBoundary([&] { return mCameraPlugin->srawMultipliersOffset(offset) ? offset : -1; }, -1);
}

// G9

std::vector<double> CRawImageCanonPowerShotG9::colorBalanceAtIndex(uint32_t index) {
    CCanonD30WhiteBalanceTagParser reader;
    return readMakerTriple(index, kG9WhiteBalance, reader);
}

std::vector<double> CRawImageCanonPowerShotG9::asShotWhiteBalance() {
    const uint32_t index = indexedMakerValue(kShotInfo, kG9Map);
    // kG9Map contains no 0, so a 0 can only come from a word beyond its 18 entries. It is replaced
    // by 2, the position that the map also gives for word 0.
    return colorBalanceAtIndex(index ? index : 2);
}

// TIF

void CRawImageCanonTIFBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    // Unlike the CR2 path, no slice widths are passed to the decoder here.
    auto u = std::make_shared<CLosslessJpegUnpacker>(parser()->stream(), rawDataOffset(),
                                                     unpackSize(effectiveSensorSize()), effectiveActiveRect());
    u->setClampingAllowed(false);
    mUnpacker = u;
}

std::vector<double> CRawImageCanonTIFBase::colorBalanceAtIndex(uint32_t index) {
    CIndexTagValueParser<unsigned int> reader;
    return readMakerTriple(index, kMakerNote, reader);
}

std::vector<double> CRawImageCanonTIFBase::asShotWhiteBalance() {
    // The white-balance word and the colour values are read through the same maker note key: word
    // 4 maps to position 12, where the triple is then read.
    return colorBalanceAtIndex(indexedMakerValue(kMakerNote, kTIFMap));
}

// CRW

void CRawImageCanonCRWBase::createUnpacker() {
    CRawImagePluginBase::createUnpacker();
    if (mUnpacker) return;
    auto* ciff = dynamic_cast<CCIFFImageParser*>(parser());
    // The compressed decoder needs the decoder table of a CIFF parser. With another parser
    // mUnpacker stays empty and nothing is thrown here.
    if (!ciff) return;
    auto u = std::make_shared<CCanonCompressedUnpacker>(ciff->stream(), rawDataOffset(),
                                                        unpackSize(effectiveSensorSize()), effectiveActiveRect());
    u->setDecoderTable(ciff->decoderTable());
    u->setLowBitsPresent(add2WhenLessThan512());
    mUnpacker = u;
}

// Defaults to true when the plugin has no answer. The result sets both the decoder's low-bits
// option and the fallback white level, so the two stay consistent.
bool CRawImageCanonCRWBase::add2WhenLessThan512() {
    bool low = true;
    return callAtBoundary([&] { return mCameraPlugin->add2WhenLessThan512(low) ? low : true; }, true);
}

double CRawImageCanonCRWBase::whiteLevel() {
    // The mutex has to be recursive: imageMeanBalance calls this method while already holding it.
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    // A negative cached value means not yet determined; every accepted level is positive, so the
    // two cannot be confused.
    if (mCachedWhiteLevel >= 0.0) return mCachedWhiteLevel;
    // A sensor that saturates below the decoder's depth: the record's level, else the decoder's depth.
    double white = -1.0;
    const bool recorded =
        callAtBoundary([&] { return mCameraPlugin->whiteLevel(white) && std::isfinite(white) && white > 0.0; }, false);
    // A recorded level wins if it is finite and positive. Otherwise the maximum follows the sample
    // depth: 4095 for 12 bits when the low bits are present, 1023 for 10 bits when they are not.
    mCachedWhiteLevel = recorded ? white : add2WhenLessThan512() ? 4095.0 : 1023.0;
    return mCachedWhiteLevel;
}

uint32_t CRawImageCanonCRWBase::isoSpeed() { return parser()->isoSpeed(methodVersion() > 2 ? "CIFF" : "CIFFv2"); }

double CRawImageCanonCRWBase::exposureTime() { return parser()->exposureTime("CIFF", true); }

std::vector<double> CRawImageCanonCRWBase::asShotWhiteBalance() {
    if (whiteBalancePath() == "CMYG") {
        // Four-colour bodies: the as-shot levels are words 60 to 63 of the second colour record, cyan,
        // yellow, green and magenta; given in the channel order green, magenta, cyan, yellow.
        CIndexTagValueParser<unsigned int> reader;
        reader.setStartIndex(60);
        const std::vector<double> w = parser()->makerArrayAsDoubles(kCIFFColorInfo2, reader, 4);
        if (w.size() != 4) return {};
        return {w[2], w[3], w[0], w[1]};
    }
    return colorBalanceAtIndex(indexedMakerValue(kCIFFShotInfo, whiteBalanceIndexMap()));
}

// The layout name selects both the record and the reader that interprets it. CMYG is not handled
// here, since its four levels do not fit a triple, so that layout ends in the exception like an
// unknown name.
std::vector<double> CRawImageCanonCRWBase::colorBalanceAtIndex(uint32_t index) {
    const std::string layout = whiteBalancePath();
    if (layout == "D60") {
        CCanonD60WhiteBalanceTagParser reader;
        return readMakerTriple(index, kCIFFColorBalance, reader);
    }
    if (layout == "G6") {
        CCanonG6WhiteBalanceTagParser reader;
        return readMakerTriple(index, kCIFFColorInfo1, reader);
    }
    if (layout == "D30") {
        CCanonD30WhiteBalanceTagParser reader;
        return readMakerTriple(index, kCIFFColorInfo1, reader);
    }
    throwTelmoraException();
}

std::vector<double> CRawImageCanonD30::asShotWhiteBalance() {
    // White-balance word 0 is automatic balance: the table words hold no measurement of the shot.
    std::vector<uint32_t> shot;
    // Only a shot record that exists and begins with 0 leads to measuring the image. A missing or
    // empty record, or a measurement without a result, goes on to the stored values below.
    if (parser()->makerRecordArrays.get(parser()->metadataKey(kCIFFShotInfo), shot) && !shot.empty() && shot[0] == 0) {
        std::vector<double> balance = imageMeanBalance();
        if (!balance.empty()) return balance;
    }
    CCanonD30WhiteBalanceTagParser reader(36);
    return parser()->makerArrayAsDoubles(kCIFFColorInfo1, reader, 3);
}

// Estimates a balance by assuming that the scene averages to grey: it averages each colour over
// the active area, less black, and returns the factors that bring red and blue to the green mean.
// An empty result means that no estimate was possible.
std::vector<double> CRawImageCanonD30::imageMeanBalance() {
    std::lock_guard<std::recursive_mutex> guard(mSensorMutex);
    if (mImageBalanceTried) return mImageBalance;
    // Set before the work starts, so a failed attempt is remembered too: mImageBalance stays empty
    // and later calls return it without decoding the file again.
    mImageBalanceTried = true;
    std::shared_ptr<CSensorData> data;
    try {
        if (mUnpackState == 1 && mUnpacker) {
            data = mUnpacker->unpaddedSensorData();
        } else {
            // Decoded by a decoder of its own: the raw image's samples may be padded already.
            CUnpackerRef kept = std::move(mUnpacker), own;
            // makeUnpacker puts its result in mUnpacker, so the current one is set aside first. It
            // has to be put back on success and on failure alike, or the raw image would lose its
            // decoder or keep the temporary one.
            try {
                makeUnpacker();
                own = std::move(mUnpacker);
            } catch (...) {
                mUnpacker = std::move(kept);
                throw;
            }
            mUnpacker = std::move(kept);
            if (own) data = own->unpaddedSensorData();
        }
    } catch (CTelmoraException* e) {
        // Samples that do not decode (a truncated file) give no balance of their own.
        delete e;
        return {};
    }
    if (!data) return {};
    const geomRect_t area = effectiveActiveRect();
    // The area must hold at least one 2x2 cell and lie within the decoded data, because the rows
    // are indexed below without further checks. The sums are made in 64 bits so that a large
    // origin plus size cannot wrap around and pass.
    if (area.origin.x < 0 || area.origin.y < 0 || area.size.width < 2 || area.size.height < 2 ||
        int64_t(area.origin.x) + area.size.width > int64_t(data->width()) ||
        int64_t(area.origin.y) + area.size.height > int64_t(data->height()) || data->samplesPerPixel() != 1)
        return {};
    // Colours of the 2x2 cell at the area's origin: 0 red, 1 green, 2 blue.
    const uint32_t pattern = cfaPattern();
    uint32_t colour[4], seen[3] = {0, 0, 0};
    for (uint32_t site = 0; site < 4; ++site) {
        // Bit 1 of the site is the row and bit 0 the column; each row takes four bits of the
        // pattern and each column two. A pattern of 0x94 gives 0, 1, 1, 2 for sites 0 to 3: red,
        // green, green, blue.
        colour[site] = (pattern >> (4 * (site >> 1) + 2 * (site & 1))) & 3;
        if (colour[site] > 2) return {};
        ++seen[colour[site]];
    }
    // Only a cell of one red, two green and one blue site is measured; other arrangements give no
    // balance.
    if (seen[0] != 1 || seen[1] != 2 || seen[2] != 1) return {};
    const std::vector<double> black = blackLevels();
    const double white = whiteLevel();
    double sum[3] = {0, 0, 0}, count[3] = {0, 0, 0};
    const uint32_t x0 = uint32_t(area.origin.x), y0 = uint32_t(area.origin.y);
    // Rounded down to whole cells, so that x + 1 and y + 1 stay inside the area: a width of 2049
    // covers 2048 columns.
    const uint32_t x1 = x0 + uint32_t(area.size.width) / 2 * 2, y1 = y0 + uint32_t(area.size.height) / 2 * 2;
    for (uint32_t y = y0; y < y1; y += 2) {
        const uint16_t* rows[2] = {data->row(y), data->row(y + 1)};
        for (uint32_t x = x0; x < x1; x += 2) {
            const uint16_t cell[4] = {rows[0][x], rows[0][x + 1], rows[1][x], rows[1][x + 1]};
            // One saturated sample drops the whole cell. Leaving out just that sample would
            // average the colours over different parts of the scene and shift their ratios.
            if (*std::max_element(cell, cell + 4) >= white) continue;
            for (uint32_t site = 0; site < 4; ++site) {
                // Black levels by the sensor's own 2x2 phase.
                const size_t phase = ((x + (site & 1)) & 1) | (((y + (site >> 1)) & 1) << 1);
                // The phase differs from the site when the area starts on an odd column or row:
                // with x = 5 and y = 2, site 0 uses black level 1. A phase without a level counts
                // as zero black.
                sum[colour[site]] += cell[site] - (phase < black.size() ? black[phase] : 0.0);
                count[colour[site]] += 1;
            }
        }
    }
    double mean[3];
    for (size_t c = 0; c < 3; ++c) {
        mean[c] = count[c] > 0 ? sum[c] / count[c] : 0.0;
        // Covers an image whose cells were all saturated, where the counts are 0, as well as means
        // at or below black. It also keeps the divisions below away from zero.
        if (!(mean[c] > 0)) return {};
    }
    // Means of 400, 800 and 500 give 2.0, 1.0 and 1.6.
    mImageBalance = {mean[1] / mean[0], 1.0, mean[1] / mean[2]};
    return mImageBalance;
}

std::vector<double> CRawImageCanonPowerShotG5::colorBalanceAtIndex(uint32_t index) {
    CCanonD30WhiteBalanceTagParser reader;
    return readMakerTriple(index, kCIFFColorInfo1, reader);
}

std::vector<double> CRawImageCanonPowerShotG5::asShotWhiteBalance() {
    // The same word can lead to different positions in the two versions: word 5 reads at 44 here
    // but at 68 through the newer table.
    if (methodVersion() < 4) return colorBalanceAtIndex(indexedMakerValue(kCIFFShotInfo, kG5MapB));
    // The empty map returns the raw word, since the special cases below are settings and not
    // positions. Words 6, 15 and 16 use the white sample stored in the file, and word 0 uses fixed
    // multipliers.
    const uint32_t w = indexedMakerValue(kCIFFShotInfo, {});
    if (w == 6 || w == 15 || w == 16) return whiteSampleBalance();
    if (w == 0) return {1.78, 1.0, 1.37};
    return colorBalanceAtIndex(indexedMakerValue(kCIFFShotInfo, kG5MapA));
}

bool CRawImageCanonPowerShotG5::asShotWhiteBalanceAvailable(double& x, double& y) {
    // The same condition under which asShotWhiteBalance returns its fixed multipliers. The two
    // constants here belong to those multipliers, so a change to one condition has to be made in
    // both methods.
    if (methodVersion() >= 4 && indexedMakerValue(kCIFFShotInfo, {}) == 0) {
        x = 0.3324;
        y = 0.3474;
        return true;
    }
    return CRawImageCanonCRWBase::asShotWhiteBalanceAvailable(x, y);
}

std::vector<double> CRawImageCanonPowerShotG5::whiteSampleBalance() {
    auto* ciff = dynamic_cast<CCIFFImageParser*>(parser());
    // With a parser of another kind the balance is neutral, whereas a CIFF file that lacks the
    // sample throws.
    if (!ciff) return {1, 1, 1};
    // A file without a usable white sample has no balance of its own.
    const std::shared_ptr<CSensorData>& s = ciff->whiteSample();
    if (!s) throwTelmoraException();
    const std::vector<double> b = blackLevels();
    std::array<double, 4> m = s->meanPerCFAPhase(makeGeomRect(0, 0, int32_t(s->width()), int32_t(s->height())));
    for (size_t c = 0; c < 4; ++c) m[c] -= (c < b.size() ? b[c] : 0.0) * double(s->height() / 4);
    // Phase 0 is taken as red, 1 and 2 as the two greens and 3 as blue. The factors are plain
    // reciprocals, not scaled to green: 200, 400, 400, 250 give 0.005, 0.0025, 0.004.
    return {1 / m[0], 2 / (m[1] + m[2]), 1 / m[3]};
}

// Registration

namespace {

// Adapts the CR2 recogniser to the signature that registration expects, as the two functions below
// do for their formats. The header must have at least 16 readable bytes, because that many are
// taken without a length check.
CImageParser* createCR2(const CStreamRef& stream, const uint8_t* header, CImageParser*&, bool isThumbnail,
                        bk::MutableDictionary* properties, bk::Data* xmp) {
    CData* bytes = CData::dataWithBytes(16, header);
    return CCanonCR2ImageParser::create(stream, bytes, nullptr, isThumbnail, properties, xmp);
}

CImageParser* createTIF(const CStreamRef& stream, const uint8_t* header, CImageParser*&, bool isThumbnail,
                        bk::MutableDictionary* properties, bk::Data* xmp) {
    CData* bytes = CData::dataWithBytes(16, header);
    return CCanonTIFImageParser::create(stream, bytes, nullptr, isThumbnail, properties, xmp);
}

CImageParser* createCRW(const CStreamRef& stream, const uint8_t* header, CImageParser*&, bool isThumbnail,
                        bk::MutableDictionary* properties, bk::Data* xmp) {
    CData* bytes = CData::dataWithBytes(16, header);
    return CCIFFImageParser::create(stream, bytes, nullptr, isThumbnail, properties, xmp);
}

}  // namespace

void installCanonFamily() {
    static std::once_flag once;
    // Repeated or concurrent calls register everything just once. Should a registration throw, the
    // flag stays unset and a later call starts again from the first one.
    std::call_once(once, [] {
        // The keys are plain strings, independent of the template arguments beside them, so
        // renaming a class does not change the name under which its factory is found.
        provideParserFactoryMaker("CCanonCR2ImageParser", makeParserFactory<CCanonCR2ImageParser>);
        provideParserFactoryMaker("CCanonTIFImageParser", makeParserFactory<CCanonTIFImageParser>);
        provideParserFactoryMaker("CCIFFImageParser", makeParserFactory<CCIFFImageParser>);
        provideRawImageFactoryMaker("CRawImageCanonCR2Base", makeRawImageFactory<CRawImageCanonCR2Base>);
        provideRawImageFactoryMaker("CRawImageCanonSRawBase", makeRawImageFactory<CRawImageCanonSRawBase>);
        provideRawImageFactoryMaker("CRawImageCanonPowerShotBase", makeRawImageFactory<CRawImageCanonPowerShotBase>);
        provideRawImageFactoryMaker("CRawImageCanonPowerShotG9", makeRawImageFactory<CRawImageCanonPowerShotG9>);
        provideRawImageFactoryMaker("CRawImageCanonTIFBase", makeRawImageFactory<CRawImageCanonTIFBase>);
        provideRawImageFactoryMaker("CRawImageCanonCRWBase", makeRawImageFactory<CRawImageCanonCRWBase>);
        provideRawImageFactoryMaker("CRawImageCanonD30", makeRawImageFactory<CRawImageCanonD30>);
        provideRawImageFactoryMaker("CRawImageCanonD60", makeRawImageFactory<CRawImageCanonD60>);
        provideRawImageFactoryMaker("CRawImageCanonPowerShotG5", makeRawImageFactory<CRawImageCanonPowerShotG5>);
        registerParserCreateFunction("com.canon.cr2-raw-image", createCR2);
        registerParserCreateFunction("com.canon.tif-raw-image", createTIF);
        registerParserCreateFunction("com.canon.crw-raw-image", createCRW);
    });
}
