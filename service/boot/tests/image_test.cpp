// Firmware image: checksum, record walk and the chip-id check, against
// hand-made images.
#include "boot_fixture.h"

#include <cstdio>

namespace {

// Runs hand-made bytes through the checksum, the chip-id lookup, the version check and the pattern
// search, and compares the results with worked constants or with ref_checksum. The ImageWalk tests
// rest on the checksum, because an image gives up its chip id only when the stored checksum agrees
// with its bytes. They put images together from rec, cfg_block, end_rec and image, write them into
// the fixture's dir and read them back by path or through an open FILE.
TEST(ImageChecksum, WorkedValueAbc)
{
    KSF_FLETCHER_CRC c;
    KSF_FletcherCrcInit(&c);
    for (char ch : std::string("abc")) KSF_FletcherCrcAdd(&c, (uint8_t)ch);
    // The first sum adds the bytes, 0x61 + 0x62 + 0x63 = 0x126. The second adds the first sum
    // after each byte, 0x61 + 0xC3 + 0x126 = 0x24A.
    EXPECT_EQ(c.first, 0x0126);
    EXPECT_EQ(c.second, 0x024A);
    // Each sum is folded by adding its high byte to its low byte: 0x26 + 0x01 = 0x27 for the low
    // half, 0x4A + 0x02 = 0x4C for the high half.
    EXPECT_EQ(KSF_FletcherCrcGet(&c), 0x4C27);
    KSF_FletcherCrcAdd(nullptr, 1);   // a missing state is ignored
}

TEST(ImageChecksum, LowPartCarryMergesIntoHighByte)
{
    // first = 0x01FF gives a low part of 0x100.
    KSF_FLETCHER_CRC c = {0x01FF, 0x0000};
    EXPECT_EQ(KSF_FletcherCrcGet(&c), 0x0100);
    // The plain sum of these bytes is 1000 * 255 = 255000, more than 16 bits hold, so this covers
    // the reduction of the sums on long input.
    std::string big(1000, '\xFF');
    KSF_FletcherCrcInit(&c);
    for (char ch : big) KSF_FletcherCrcAdd(&c, (uint8_t)ch);
    EXPECT_EQ(KSF_FletcherCrcGet(&c), ref_checksum(big, 0, big.size()));
}

struct ImageCase {
    const char *name;
    std::string bytes;
    uint32_t chipId;
};

class ImageWalk : public BootTest {};

TEST_F(ImageWalk, ValidateTable)
{
    const uint32_t es5 = 0xC2710E55u;
    std::string good = image(rec('T', "0123456789") + rec('D', "ab" + cfg_block(es5) + "xyz") + end_rec());
    std::string bad = good;
    // The last two bytes are the stored checksum, so this flip leaves the records intact and makes
    // just the comparison fail.
    bad[bad.size() - 1] ^= 0x01;
    // The two blocks carry different ids, so the result tells which of them was used.
    std::string two = image(rec('D', cfg_block(0xC2710E54u)) + rec('D', "q" + cfg_block(es5)) + end_rec());
    std::string b = cfg_block(es5);
    std::string straddle = image(rec('D', b.substr(0, 4)) + rec('D', b.substr(4)) + end_rec());
    std::string noEnd = "udqLIM" + rec('D', cfg_block(es5));
    std::string unknown = "udqLIM" + rec('D', cfg_block(es5)) + "X123";
    std::string cut = good.substr(0, good.size() - 5);   // inside the end record
    std::string noChecksum = good.substr(0, good.size() - 2);
    std::string trailing = good + "trailing bytes";
    // Two false starts, BA AB AD and BA AB, run straight into the real block; the search must drop
    // them and still match from the sixth byte.
    std::string partial = image(rec('D', std::string("\xBA\xAB\xAD\xBA\xAB", 5) + cfg_block(es5)) + end_rec());
    std::string badMagic = good;
    badMagic[2] = 'x';
    const ImageCase cases[] = {
        {"good", good, es5},
        {"stored checksum wrong", bad, 0},
        {"block in two records: the second counts", two, es5},
        {"block straddling two records", straddle, 0},
        {"no end record (refused)", noEnd, 0},
        {"unknown tag after the block (refused)", unknown, 0},
        {"cut inside the end record", cut, 0},
        {"no stored checksum", noChecksum, 0},
        {"bytes after the checksum are ignored", trailing, es5},
        {"broken partial match before the block", partial, es5},
        {"wrong magic", badMagic, 0},
    };
    for (const auto &c : cases) {
        std::string p = dir.file("img.bin");
        write_file(p, c.bytes);
        EXPECT_EQ(KSF_SysGetChipID(p.c_str()), c.chipId) << c.name;
    }
    EXPECT_EQ(KSF_SysGetChipID(dir.file("missing").c_str()), 0u);
}

TEST_F(ImageWalk, VersionReplies)
{
    std::string p = dir.file("img.bin");
    struct {
        uint32_t id;
        const char *reply;
        int ok;
    } cases[] = {
        {0xC2710E54u, "0 0a050600 00202041\r", 1},
        {0xC2710E54u, "0 0a050600 00202050\r", 0},
        {0xC2710E55u, "0 0a050600 00202050\r", 1},
        {0xC2710E55u, "0 0a050600 00202052\r", 1},
        {0xC2710E55u, "0 0a050600 00202050", 0},    // no carriage return
        {0xC2711E51u, "0 04010a00 00002002\r", 1},
        {0x12345678u, "0 04010a00 00002002\r", 0},
    };
    for (auto &c : cases) {
        write_file(p, image(rec('D', cfg_block(c.id)) + end_rec()));
        EXPECT_EQ(KSF_SysIsValidCV271xImage(p.c_str(), c.reply), c.ok) << std::hex << c.id;
    }
    EXPECT_EQ(KSF_SysIsValidCV271xImage(nullptr, "x"), 0);
    // The file still holds the 0x12345678 image that the last case refused; with no reply to
    // compare, it is accepted.
    EXPECT_EQ(KSF_SysIsValidCV271xImage(p.c_str(), nullptr), 1);
}

TEST_F(ImageWalk, PatternSearchCountsEveryByteOnce)
{
    // Bytes before the match are counted, the match and after are not.
    std::string data = std::string("\xBA\xAB\xAD", 3) + "zz" + cfg_block(1) + "tail";
    std::string p = dir.file("d.bin");
    write_file(p, data);
    FILE *f = fopen(p.c_str(), "rb");
    KSF_FLETCHER_CRC c;
    KSF_FletcherCrcInit(&c);
    static const uint8_t pat[8] = {0xBA, 0xAB, 0xAD, 0xDE, 0xEF, 0xBE, 0xAB, 0x0C};
    int32_t left = KSF_SysReadImgData(f, &c, (uint32_t)data.size(), pat, 8);
    // The result is the part of the byte budget not used up, and it still includes the matched
    // pattern.
    EXPECT_EQ(left, (int32_t)(data.size() - 5));
    EXPECT_EQ(ftell(f), 5);
    EXPECT_EQ(KSF_FletcherCrcGet(&c), ref_checksum(data, 0, 5));
    fseek(f, 0, SEEK_SET);
    KSF_FletcherCrcInit(&c);
    // With a budget of 5 the search ends just before the pattern: -1, with those five bytes
    // summed.
    EXPECT_EQ(KSF_SysReadImgData(f, &c, 5, pat, 8), -1);
    EXPECT_EQ(KSF_FletcherCrcGet(&c), ref_checksum(data, 0, 5));
    EXPECT_EQ(KSF_SysReadImgData(f, &c, 1000, nullptr, 0), -2);
    uint32_t v = 0;
    fseek(f, 0, SEEK_SET);
    // The fourth argument picks the byte order: 1 reads BA AB as 0xBAAB, 0 reads AD 7A as 0x7AAD.
    EXPECT_EQ(KSF_SysReadImgValue(f, nullptr, 2, 1, &v), 0);
    EXPECT_EQ(v, 0xBAABu);
    EXPECT_EQ(KSF_SysReadImgValue(f, nullptr, 2, 0, &v), 0);
    EXPECT_EQ(v, 0x7AADu);
    fclose(f);
}

}  // namespace
