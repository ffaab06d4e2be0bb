/*
 * Builds image headers in memory and checks their byte layout, their checksum and the two
 * questions asked of them: is a header present, and is it valid. BuildHeader supplies a fresh
 * buffer to the first, second and last tests, which read it at fixed offsets or damage it before
 * asking. The presence test starts from zeroed bytes instead, so that nothing but the signature
 * can decide the answer.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/image_header.h"
#include "ondisk/le.h"

namespace {

std::vector<uint8_t> BuildHeader(uint8_t bType, const char* pszList) {
    std::vector<uint8_t> header(IMAGE_HEADER_BYTES);
    ImageHeaderInfo info{bType, 512, 32, 4, 977, 125056, pszList};
    BuildImageHeader(header.data(), info);
    return header;
}

TEST(ImageHeader, BuiltHeadersCarryTheFieldsAndSumToZero) {
    struct Case {
        uint8_t bType;
        const char* pszList;
        // A null list and an empty one both give the default list of the image type; a given list
        // is kept as it is, lower case included.
        const char* pszExpectedList;
        uint8_t bMarker170;
    } cases[] = {
        {IMG_TYPE_FLAT, nullptr, "K21Q3,K21Q0", 0},
        {IMG_TYPE_FLAT, "", "K21Q3,K21Q0", 0},
        {IMG_TYPE_COMPACT, nullptr, "K21V2,K21Q1,K21Q0", 4},
        {IMG_TYPE_COMPACT, "k21x9", "k21x9", 4},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> h = BuildHeader(c.bType, c.pszList);
        EXPECT_EQ(LeGet16(h.data(), 0), 512);
        EXPECT_EQ(memcmp(h.data() + 2, "!QV_DRN_STAR", 12), 0);
        EXPECT_EQ(LeGet16(h.data(), 14), 512);
        EXPECT_EQ(LeGet16(h.data(), 16), 32);
        EXPECT_EQ(LeGet16(h.data(), 18), 4);
        EXPECT_EQ(LeGet32(h.data(), 20), 977u);
        EXPECT_EQ(LeGet32(h.data(), 32), 125056u);
        EXPECT_EQ(h[40], 2);
        EXPECT_EQ(h[170], c.bMarker170);
        EXPECT_STREQ(reinterpret_cast<const char*>(h.data() + 171), c.pszExpectedList);
        EXPECT_EQ(h[510], c.bType);
        unsigned sum = 0;
        for (uint8_t b : h) sum += b;
        // The sum covers all 512 bytes, checksum included, so a correct header comes to a multiple
        // of 256.
        EXPECT_EQ(sum % 256, 0u);
        EXPECT_TRUE(ImageHeaderPresent(h.data()));
        EXPECT_TRUE(ImageHeaderValid(h.data()));
    }
}

TEST(ImageHeader, ValidityNeedsSizeAndSum) {
    struct Case {
        const char* pszName;
        // A plain function pointer suffices because the lambdas capture nothing.
        void (*mutate)(std::vector<uint8_t>&);
        bool fValid;
    } cases[] = {
        {"as built", [](std::vector<uint8_t>&) {}, true},
        {"sum off by one", [](std::vector<uint8_t>& h) { h[100]++; }, false},
        {"headerSize 511",
         [](std::vector<uint8_t>& h) {
             LePut16(h.data(), 0, 511);
             // 512 is stored as 00 02 and 511 as FF 01, which shifts the byte sum by 254. Summing
             // again leaves the size as the sole reason for refusal.
             SetImageHeaderChecksum(h.data());
         },
         false},
        {"headerSize 513",
         [](std::vector<uint8_t>& h) {
             LePut16(h.data(), 0, 513);
             SetImageHeaderChecksum(h.data());
         },
         false},
        {"other content, resummed",
         [](std::vector<uint8_t>& h) {
             h[41] = 0x5A;
             h[427] = 7;
             SetImageHeaderChecksum(h.data());
         },
         true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> h = BuildHeader(IMG_TYPE_COMPACT, nullptr);
        c.mutate(h);
        EXPECT_EQ(ImageHeaderValid(h.data()), c.fValid) << c.pszName;
        // Presence holds even for the invalid cases, since it depends on neither size nor sum.
        EXPECT_TRUE(ImageHeaderPresent(h.data())) << c.pszName;
    }
}

TEST(ImageHeader, PresentOnlyWithTheSignatureAtOffsetTwo) {
    std::vector<uint8_t> h(IMAGE_HEADER_BYTES, 0);
    memcpy(h.data() + 3, "!QV_DRN_STAR", 12);
    EXPECT_FALSE(ImageHeaderPresent(h.data()));
    memset(h.data(), 0, h.size());
    // Only the case of the last letter differs, so the comparison must be exact through the
    // twelfth byte.
    memcpy(h.data() + 2, "!QV_DRN_STAr", 12);
    EXPECT_FALSE(ImageHeaderPresent(h.data()));
    memcpy(h.data() + 2, "!QV_DRN_STAR", 12);
    EXPECT_TRUE(ImageHeaderPresent(h.data()));
}

TEST(ImageHeader, LongListsAreCutInsideTheField) {
    std::string strList(400, 'A');
    std::vector<uint8_t> h = BuildHeader(IMG_TYPE_COMPACT, strList.c_str());
    // The field runs from 171 to 426. A length of 255 within 256 bytes means the terminator sits
    // in its last byte; an unterminated field would give 256.
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(h.data() + 171), 256), 255u);
    EXPECT_TRUE(ImageHeaderValid(h.data()));
}

}  // namespace
