/*
 * Exercises the file-backed oStream inside a per-process temporary directory that SetUp creates
 * and TearDown removes. One test writes raw blocks and C-string records, then reopens the file for
 * input and reads them back in the same order. Another copies a file by flushing an input stream
 * into an output stream, and a third checks that a failed creation returns oErrResource and clears
 * the out pointer. Each stream is opened for one direction, and a call in the other direction
 * gives oErrMode.
 */
#include "stream/oStreamFile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

class StreamFileTest : public testing::Test {
protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time out of each
        // other's directory.
        dir = std::filesystem::temp_directory_path() / ("stream_file_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(StreamFileTest, WritesAndReadsBackRecords) {
    const std::string path = (dir / "records.bin").string();
    oStream* out = nullptr;
    ASSERT_EQ(oStream_CreateFileOutput(path.c_str(), &out), oErrNone);
    const uint8_t block[3] = {0x04, 0x01, 0xEE};
    EXPECT_EQ(oStream_Write(out, block, sizeof block), oErrNone);
    EXPECT_EQ(oStream_Write(out, block, 1), oErrNone); // through put
    EXPECT_EQ(oStream_WriteCStringRecord(out, "first", "\n"), oErrNone);
    EXPECT_EQ(oStream_WriteCString(out, "second"), oErrNone);
    uint8_t none[1];
    EXPECT_EQ(oStream_Read(out, none, 1), oErrMode);
    ASSERT_EQ(oStream_Destroy(&out), oErrNone);

    oStream* in = nullptr;
    ASSERT_EQ(oStream_CreateFileInput(path.c_str(), &in), oErrNone);
    uint8_t head[4];
    // The four bytes are the three-byte block followed by the 0x04 from the one-byte write, so
    // head[2] is 0xEE and head[3] is 0x04.
    ASSERT_EQ(oStream_Read(in, head, 4), oErrNone);
    EXPECT_EQ(head[2], 0xEE);
    EXPECT_EQ(head[3], 0x04);
    char text[32];
    // The delimiter text is written with its zero byte, which starts the next C string.
    EXPECT_EQ(oStream_ReadCStringRecord(in, text, sizeof text, "\n"), oErrNone);
    EXPECT_STREQ(text, "first");
    EXPECT_EQ(oStream_ReadCString(in, text, sizeof text), oErrNone);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(oStream_ReadCString(in, text, sizeof text), oErrNone);
    EXPECT_STREQ(text, "second");
    // After "second" and its zero byte nothing is left in the file.
    EXPECT_EQ(oStream_Read(in, head, 1), oErrEOF);
    EXPECT_EQ(oStream_Write(in, head, 1), oErrMode);
    EXPECT_EQ(oStream_Destroy(&in), oErrNone);
}

TEST_F(StreamFileTest, FlushCopiesAFile) {
    const std::string source = (dir / "source").string(), copy = (dir / "copy").string();
    std::ofstream(source) << "some bytes\n";
    oStream* in = nullptr;
    oStream* out = nullptr;
    ASSERT_EQ(oStream_CreateFileInput(source.c_str(), &in), oErrNone);
    ASSERT_EQ(oStream_CreateFileOutput(copy.c_str(), &out), oErrNone);
    EXPECT_EQ(oStream_Flush(in, out), oErrNone);
    oStream_Destroy(&in);
    oStream_Destroy(&out);
    std::ifstream check(copy);
    std::string line;
    std::getline(check, line);
    EXPECT_EQ(line, "some bytes");
}

TEST_F(StreamFileTest, FailuresGiveResourceErrorAndNoStream) {
    // A non-null sentinel shows that a failed creation sets the out pointer to nullptr instead of
    // leaving it untouched.
    oStream* stream = reinterpret_cast<oStream*>(0x1);
    EXPECT_EQ(oStream_CreateFileInput((dir / "missing").c_str(), &stream), oErrResource);
    EXPECT_EQ(stream, nullptr);
    stream = reinterpret_cast<oStream*>(0x1);
    // The parent directories do not exist and are not created, so the open fails.
    EXPECT_EQ(oStream_CreateFileOutput((dir / "no" / "such" / "dir").c_str(), &stream), oErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(oStream_CreateFileInput(nullptr, &stream), oErrResource);
    EXPECT_EQ(oStream_CreateFileInput("x", nullptr), oErrResource);
}

} // namespace
