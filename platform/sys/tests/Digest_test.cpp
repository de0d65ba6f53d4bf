#include "platform/sys/Digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DigestTest, Sha256StandardVectors) {
    struct Case {
        std::string message;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sys::hexString(sys::sha256(c.message.data(), c.message.size())), c.digest)
            << c.message.substr(0, 20);
    }
}

TEST(DigestTest, PiecewiseUpdatesEqualOneUpdateAndFinishStartsAfresh) {
    std::string text = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    sys::Sha256 h;
    for (char ch : text) h.update(&ch, 1);
    EXPECT_EQ(h.finish(), sys::sha256(text.data(), text.size()));
    h.update("abc", 3);
    EXPECT_EQ(sys::hexString(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
