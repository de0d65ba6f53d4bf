#pragma once
// The keystream of Nikon's enciphered maker blocks (the colour balance of maker tag 0x97 and the lens data
// of tag 0x98): a byte-wise exclusive-or with a stream started from two 256-byte substitution tables, one
// indexed by the low byte of the camera's serial number and one by the exclusive-or of the four bytes of
// the shutter count, and a counter starting at 0x60. The tables and the counter are the format's, as
// ExifTool's Nikon module (Image::ExifTool::Nikon, its "xlat" tables and Decrypt) publishes them.

#include <cstddef>
#include <cstdint>

class CNikonKeystream {
public:
    CNikonKeystream(uint32_t serial, uint32_t shutterCount);
    // The next keystream byte.
    uint8_t next() {
        mKey = uint8_t(mKey + mStep * mCounter);
        mCounter = uint8_t(mCounter + 1);
        return mKey;
    }

private:
    uint8_t mStep;
    uint8_t mKey;
    uint8_t mCounter = 0x60;
};

// Exclusive-or of count bytes with the keystream, in place (deciphers and enciphers alike).
void nikonCipher(uint8_t* bytes, size_t count, uint32_t serial, uint32_t shutterCount);
