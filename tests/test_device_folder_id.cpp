/*
 * Checks how a 64-byte serial becomes a 16-digit upper-case folder name. The eight groups of 8
 * characters are read as hex numbers by strtoul's rules, the first four and the last four are
 * XORed together, and the two results are printed one after the other. Group tests a single group,
 * Derive the whole path.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/device_folder_id.h"

namespace {

// Takes at most 64 bytes of the serial and fills a shorter one up with zero bytes, so
// DeriveDeviceFolderId can read a full block.
std::string Derive(const std::string& serial) {
    std::uint8_t bytes[64];
    std::memset(bytes, 0, sizeof bytes);
    std::memcpy(bytes, serial.data(), std::min<std::size_t>(serial.size(), 64));
    return rq7::DeriveDeviceFolderId(bytes);
}

// The text must hold at least 8 characters, since a group is read without a length.
std::uint32_t Group(const char* text8) {
    return rq7::ReadHexGroup(reinterpret_cast<const std::uint8_t*>(text8));
}

struct GroupCase {
    const char* text;
    std::uint32_t value;
};

class HexGroup : public ::testing::TestWithParam<GroupCase> {};

TEST_P(HexGroup, ReadsAsBase16Strtoul) {
    EXPECT_EQ(Group(GetParam().text), GetParam().value) << GetParam().text;
}

// Reading stops at the first character that is no hex digit: "12G45678" gives 0x12. A minus sign
// negates modulo 2^32, so "-0000010" gives 0xFFFFFFF0.
INSTANTIATE_TEST_SUITE_P(
    Groups, HexGroup,
    ::testing::Values(GroupCase{"0000001f", 0x1F}, GroupCase{"0000001F", 0x1F},
                      GroupCase{"abcdef12", 0xABCDEF12}, GroupCase{"12G45678", 0x12},
                      GroupCase{"0x00001F", 0x1F}, GroupCase{"0X00001F", 0x1F},
                      GroupCase{"00000000", 0}, GroupCase{"-0000001", 0xFFFFFFFFu},
                      GroupCase{"-0000010", 0xFFFFFFF0u}, GroupCase{"+000001A", 0x1A},
                      GroupCase{"   1F   ", 0x1F}, GroupCase{"\t\n 0x1f ", 0x1F},
                      GroupCase{"  -0x10 ", 0xFFFFFFF0u},
                      // "0x" without a digit after it: the "0" is the whole number.
                      GroupCase{"0xZZZZZZ", 0}, GroupCase{"       0", 0}, GroupCase{"        ", 0},
                      GroupCase{"zzzzzzzz", 0}, GroupCase{"--000001", 0},
                      GroupCase{"FFFFFFFF", 0xFFFFFFFFu}));

// 0x11111111 ^ 0x22222222 ^ 0x44444444 ^ 0x88888888 = 0xFFFFFFFF, and the second half has only its
// last group set, which leaves 00000001.
TEST(DeriveDeviceFolderId, FoldsEachHalfByXor) {
    EXPECT_EQ(Derive("11111111222222224444444488888888"
                     "00000000000000000000000000000001"),
              "FFFFFFFF00000001");
    EXPECT_EQ(Derive(std::string(64, '0')), "0000000000000000");
}

TEST(DeriveDeviceFolderId, LowerCaseGivesTheUpperCaseName) {
    const std::string lower = "abcdef01000000000000000000000000"
                              "0000000000000000000000000000beef";
    const std::string upper = "ABCDEF01000000000000000000000000"
                              "0000000000000000000000000000BEEF";
    EXPECT_EQ(Derive(lower), "ABCDEF010000BEEF");
    EXPECT_EQ(Derive(lower), Derive(upper));
}

TEST(DeriveDeviceFolderId, GroupsNeverReadIntoTheirNeighbours) {
    // Without the 8-character limit "1" would run on into the next group's digits.
    EXPECT_EQ(Derive("       1       2       4       8"
                     "       0       0       0       1"),
              "0000000F00000001");
}

} // namespace
