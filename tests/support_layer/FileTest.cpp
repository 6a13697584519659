/*
 * Tests the oFile wrapper against real files in a TempDirectory: opening in read, write and append
 * modes, mode and handle checks, reads by size and by line, seeking, size and position, existence
 * and deletion. The SupportFile fixture keeps one handle opened through open() and closes it in
 * TearDown if a test left it open. oFile_Close takes the handle's address and nulls it.
 * SupportFileSeek adds a ten-byte file already open for reading, and failures come back as oErr
 * codes, or through an optional out-parameter for oFile_Open.
 */
#include "support/oFile.h"

#include "TempDirectory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

class SupportFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(temp.ok()); }
    void TearDown() override {
        // Close nulls file, so a handle the test already closed is not closed twice.
        if (file != nullptr) oFile_Close(&file);
    }
    // Keeps the handle in the fixture so TearDown can close it, and returns null on failure.
    oFile* open(const std::string& name, int mode) {
        file = oFile_Open(temp.path(name).c_str(), mode);
        return file;
    }
    TempDirectory temp;
    oFile* file = nullptr;
};

// ---- opening ----

TEST_F(SupportFile, OpenRefusesBadNamesAndModes) {
    struct Case {
        std::string path;
        int mode;
        oErr reason;
    };
    std::string existing = temp.write("existing", "x");
    // Modes 3 and -1 lie outside the known modes. A 1025-character name exceeds the length limit
    // in both modes before the system is asked.
    const Case cases[] = {
        {"", oFILE_MODE_WRITE, oErrParam},
        {existing, 3, oErrParam},
        {existing, -1, oErrParam},
        {"/" + std::string(1024, 'n'), oFILE_MODE_READ, oErrFileNameLength},
        {"/" + std::string(1024, 'n'), oFILE_MODE_WRITE, oErrFileNameLength},
        {temp.path("missing"), oFILE_MODE_READ, oErrNotFound},
        {temp.path("no/such/dir/file"), oFILE_MODE_WRITE, oErrIO},
        {temp.path("no/such/dir/file"), oFILE_MODE_APPEND, oErrIO},
        {temp.path(), oFILE_MODE_WRITE, oErrIO}, // a directory
    };
    // Writing or appending into a directory chain that does not exist gives oErrIO, while reading
    // a missing file gives oErrNotFound.
    for (const auto& c : cases) {
        oErr reason = oErrNone;
        oFile* handle = oFile_Open(c.path.c_str(), c.mode, &reason);
        EXPECT_EQ(handle, nullptr) << c.path.substr(0, 60) << " mode " << c.mode;
        EXPECT_EQ(reason, c.reason) << c.path.substr(0, 60) << " mode " << c.mode;
        // Closes any handle that opened anyway, so a failing case does not leak it.
        if (handle != nullptr) oFile_Close(&handle);
    }
    EXPECT_EQ(oFile_Open(nullptr, oFILE_MODE_READ), nullptr);
    // The bad-mode refusal on the existing file happens before any open that could truncate it.
    EXPECT_EQ(TempDirectory::read(existing), "x") << "a refused open must not truncate";
}

TEST_F(SupportFile, NameOfExactly1024CharactersPassesTheLengthCheck) {
    std::string name = temp.path() + "/";
    // Pads the name to exactly 1024 characters. One component that long is over the system's
    // limit, so the open still fails, but not with the length code.
    name += std::string(1024 - name.size(), 'n'); // one long component: the system refuses it itself
    ASSERT_EQ(name.size(), 1024u);
    oErr reason = oErrNone;
    EXPECT_EQ(oFile_Open(name.c_str(), oFILE_MODE_WRITE, &reason), nullptr);
    EXPECT_NE(reason, oErrFileNameLength);
    // Delete uses the same limit: 1024 characters reach the system and fail with oErrIO, and 1025
    // are refused as too long.
    EXPECT_EQ(oFile_Delete(name.c_str()), oErrIO);
    EXPECT_EQ(oFile_Delete((name + "n").c_str()), oErrFileNameLength);
}

TEST_F(SupportFile, WriteTruncatesAppendKeeps) {
    // Append keeps "old" and adds after it. Reopening in write mode truncates before "new" is
    // written.
    std::string path = temp.write("log", "old");
    ASSERT_NE(open("log", oFILE_MODE_APPEND), nullptr);
    EXPECT_EQ(oFile_Printf(file, "+%d", 1), oErrNone);
    oFile_Close(&file);
    // Close nulled the fixture's pointer, so TearDown finds nothing to close.
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(TempDirectory::read(path), "old+1");

    ASSERT_NE(open("log", oFILE_MODE_WRITE), nullptr);
    size_t count = 0;
    EXPECT_EQ(oFile_Write(file, "new", 3, &count), oErrNone);
    EXPECT_EQ(count, 3u);
    oFile_Close(&file);
    EXPECT_EQ(TempDirectory::read(path), "new");
}

TEST_F(SupportFile, AppendModeReadsAnywhereAndStartsAtTheEnd) {
    temp.write("data", "0123456789");
    ASSERT_NE(open("data", oFILE_MODE_APPEND), nullptr);
    // Pre-set to 99 so the value read is known to come from the call. An append handle starts at
    // the end of the file, 10.
    uint64_t position = 99;
    EXPECT_EQ(oFile_GetPosition(file, &position), oErrNone);
    EXPECT_EQ(position, 10u);
    // Append mode still allows seeking and reading. After seeking to 2, the next three bytes are
    // "234", and the zeroed fourth byte terminates them.
    ASSERT_EQ(oFile_Seek(file, 2, oFILE_SEEK_START), oErrNone);
    char buffer[4] = {};
    size_t count = 0;
    EXPECT_EQ(oFile_Read(file, buffer, 3, &count), oErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_STREQ(buffer, "234");
}

// ---- modes and bad handles ----

TEST_F(SupportFile, EveryCallChecksTheMode) {
    temp.write("data", "line\n");
    char buffer[16];
    size_t count = 0;
    oFile* reader = oFile_Open(temp.path("data").c_str(), oFILE_MODE_READ);
    oFile* writer = oFile_Open(temp.path("other").c_str(), oFILE_MODE_WRITE);
    ASSERT_NE(reader, nullptr);
    ASSERT_NE(writer, nullptr);
    // Reads on a write handle, and writes or unbuffering on a read handle, give oErrMode. The read
    // file's content stays unchanged.
    EXPECT_EQ(oFile_Read(writer, buffer, sizeof buffer, &count), oErrMode);
    EXPECT_EQ(oFile_ReadLine(writer, buffer, sizeof buffer, &count), oErrMode);
    EXPECT_EQ(oFile_Write(reader, "x", 1, &count), oErrMode);
    EXPECT_EQ(oFile_Printf(reader, "x"), oErrMode);
    EXPECT_EQ(oFile_SetUnbuffered(reader), oErrMode);
    EXPECT_EQ(oFile_SetUnbuffered(writer), oErrNone);
    oFile_Close(&reader);
    oFile_Close(&writer);
    EXPECT_EQ(TempDirectory::read(temp.path("data")), "line\n");
}

TEST_F(SupportFile, BadHandlesAreRefused) {
    char buffer[8];
    uint64_t value = 0;
    size_t count = 0;
    // A zeroed, aligned block passed as a handle must be refused just like nullptr.
    alignas(16) unsigned char garbage[64] = {};
    for (oFile* bad : {static_cast<oFile*>(nullptr), reinterpret_cast<oFile*>(garbage)}) {
        EXPECT_EQ(oFile_Read(bad, buffer, sizeof buffer, &count), oErrParam);
        EXPECT_EQ(oFile_Write(bad, "x", 1, &count), oErrParam);
        EXPECT_EQ(oFile_ReadLine(bad, buffer, sizeof buffer, &count), oErrParam);
        EXPECT_EQ(oFile_Seek(bad, 0, oFILE_SEEK_START), oErrParam);
        EXPECT_EQ(oFile_GetSize(bad, &value), oErrParam);
        EXPECT_EQ(oFile_GetPosition(bad, &value), oErrParam);
        EXPECT_EQ(oFile_SetUnbuffered(bad), oErrParam);
        EXPECT_EQ(oFile_Printf(bad, "x"), oErrParam);
        oFile* copy = bad;
        EXPECT_EQ(oFile_Close(&copy), oErrParam);
        // Close nulls the pointer even when it refuses the handle.
        EXPECT_EQ(copy, nullptr) << "the caller's pointer is nulled in every case";
    }
    EXPECT_EQ(oFile_Close(nullptr), oErrParam);

    temp.write("data", "x");
    ASSERT_NE(open("data", oFILE_MODE_READ), nullptr);
    // A valid handle with a null buffer or a null output pointer is a parameter error as well.
    EXPECT_EQ(oFile_Read(file, nullptr, 1, &count), oErrParam);
    EXPECT_EQ(oFile_ReadLine(file, nullptr, 8, &count), oErrParam);
    EXPECT_EQ(oFile_GetSize(file, nullptr), oErrParam);
    EXPECT_EQ(oFile_GetPosition(file, nullptr), oErrParam);
}

// ---- reading ----

TEST_F(SupportFile, ReadUntilEndOfFile) {
    temp.write("data", "abcde");
    ASSERT_NE(open("data", oFILE_MODE_READ), nullptr);
    char buffer[8] = {};
    size_t count = 99;
    // A short read at the end still succeeds with the count it got. Only a read that gets nothing
    // reports oErrEOF with count 0.
    EXPECT_EQ(oFile_Read(file, buffer, 3, &count), oErrNone);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(oFile_Read(file, buffer, 8, &count), oErrNone);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(oFile_Read(file, buffer, 8, &count), oErrEOF);
    EXPECT_EQ(count, 0u);
    // A zero-length read succeeds even at the end of the file, and the count pointer may be null.
    EXPECT_EQ(oFile_Read(file, buffer, 0, nullptr), oErrNone) << "reading nothing is no end of file";
}

TEST_F(SupportFile, ReadLineLineByLine) {
    temp.write("lines", "one\ntwo\nlast");
    ASSERT_NE(open("lines", oFILE_MODE_READ), nullptr);
    // Each line keeps its newline, and the last line without one is returned as it is. After it
    // comes oErrEOF with length 0 and an empty text.
    const char* expected[] = {"one\n", "two\n", "last"};
    char buffer[16];
    size_t length = 0;
    for (const char* line : expected) {
        ASSERT_EQ(oFile_ReadLine(file, buffer, sizeof buffer, &length), oErrNone);
        EXPECT_STREQ(buffer, line);
        EXPECT_EQ(length, strlen(line));
    }
    length = 99;
    EXPECT_EQ(oFile_ReadLine(file, buffer, sizeof buffer, &length), oErrEOF);
    EXPECT_EQ(length, 0u);
    EXPECT_STREQ(buffer, "");
}

TEST_F(SupportFile, ReadLineThatDoesNotFitIsAnOverrun) {
    temp.write("lines", "abcdef\nxy\n");
    ASSERT_NE(open("lines", oFILE_MODE_READ), nullptr);
    char buffer[5];
    size_t length = 0;
    // A 5-byte buffer takes four characters and the terminator, so "abcd" comes back with
    // oErrOverrun. The rest of the line stays for the next call.
    EXPECT_EQ(oFile_ReadLine(file, buffer, sizeof buffer, &length), oErrOverrun);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(length, 4u);
    EXPECT_EQ(oFile_ReadLine(file, buffer, sizeof buffer, &length), oErrNone) << "the rest of the line";
    EXPECT_STREQ(buffer, "ef\n");
    // A line that fills the buffer exactly, newline included, fits.
    EXPECT_EQ(oFile_ReadLine(file, buffer, 4, &length), oErrNone);
    // "xy\n" is three characters, so with its terminator it needs exactly the four bytes given.
    EXPECT_STREQ(buffer, "xy\n");
}

// ---- positions and sizes ----

class SupportFileSeek : public SupportFile {
protected:
    void SetUp() override {
        SupportFile::SetUp();
        temp.write("ten", "0123456789");
        ASSERT_NE(open("ten", oFILE_MODE_READ), nullptr);
    }
    uint64_t position() {
        // Starts at 999 so that a call leaving the value alone is noticed.
        uint64_t at = 999;
        EXPECT_EQ(oFile_GetPosition(file, &at), oErrNone);
        return at;
    }
};

TEST_F(SupportFileSeek, TargetMustLieWithinTheFile) {
    struct Case {
        uint64_t from;
        int64_t offset;
        int origin;
        oErr result;
        uint64_t position; // afterwards
    };
    // Each row seeks to from first, then applies offset from origin. A target outside 0 through 10
    // gives oErrRange and leaves the position at from: 4 plus 7 is 11, past the end. INT64_MAX and
    // INT64_MIN added to 4 must be refused without wrapping round, and origin 3 is a parameter
    // error.
    const Case cases[] = {
        {0, 10, oFILE_SEEK_START, oErrNone, 10},
        {0, 11, oFILE_SEEK_START, oErrRange, 0},
        {0, -1, oFILE_SEEK_START, oErrRange, 0},
        {0, 0, oFILE_SEEK_START, oErrNone, 0},
        {0, -3, oFILE_SEEK_END, oErrNone, 7},
        {0, 0, oFILE_SEEK_END, oErrNone, 10},
        {0, 1, oFILE_SEEK_END, oErrRange, 0},
        {0, -10, oFILE_SEEK_END, oErrNone, 0},
        {0, -11, oFILE_SEEK_END, oErrRange, 0},
        {4, 6, oFILE_SEEK_CURRENT, oErrNone, 10},
        {4, 7, oFILE_SEEK_CURRENT, oErrRange, 4},
        {4, -4, oFILE_SEEK_CURRENT, oErrNone, 0},
        {4, -5, oFILE_SEEK_CURRENT, oErrRange, 4},
        {4, INT64_MAX, oFILE_SEEK_CURRENT, oErrRange, 4},
        {4, INT64_MIN, oFILE_SEEK_CURRENT, oErrRange, 4},
        {4, 0, 3, oErrParam, 4},
    };
    for (const auto& c : cases) {
        // from is at most 4, so the cast is exact.
        ASSERT_EQ(oFile_Seek(file, static_cast<int64_t>(c.from), oFILE_SEEK_START), oErrNone);
        EXPECT_EQ(oFile_Seek(file, c.offset, c.origin), c.result)
            << c.from << " " << c.offset << " " << c.origin;
        EXPECT_EQ(position(), c.position) << c.from << " " << c.offset << " " << c.origin;
    }
}

TEST_F(SupportFileSeek, PositionStartsAtZeroAndSizeLeavesItAlone) {
    EXPECT_EQ(position(), 0u);
    ASSERT_EQ(oFile_Seek(file, 3, oFILE_SEEK_START), oErrNone);
    uint64_t size = 0;
    // Getting the size must not move the position, so the next byte read is still '3'.
    EXPECT_EQ(oFile_GetSize(file, &size), oErrNone);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(position(), 3u);
    char byte = 0;
    EXPECT_EQ(oFile_Read(file, &byte, 1, nullptr), oErrNone);
    EXPECT_EQ(byte, '3');
}

// ---- existence and deletion ----

TEST_F(SupportFile, ExistsAndDelete) {
    std::string path = temp.write("victim", "x");
    EXPECT_TRUE(oFile_Exists(path.c_str()));
    // Only a regular file counts. A directory, nullptr and an over-long name all give false.
    EXPECT_FALSE(oFile_Exists(temp.path().c_str())) << "a directory is no file";
    EXPECT_FALSE(oFile_Exists(nullptr));
    EXPECT_FALSE(oFile_Exists(("/" + std::string(1024, 'n')).c_str()));

    EXPECT_EQ(oFile_Delete(path.c_str()), oErrNone);
    EXPECT_FALSE(oFile_Exists(path.c_str()));
    // A second delete of the same file gives oErrNotFound. A directory gives oErrIO and stays in
    // place.
    EXPECT_EQ(oFile_Delete(path.c_str()), oErrNotFound);
    EXPECT_EQ(oFile_Delete(nullptr), oErrParam);
    EXPECT_EQ(oFile_Delete(temp.path().c_str()), oErrIO) << "a directory is not unlinked";
    EXPECT_TRUE(std::filesystem::is_directory(temp.path()));
}

} // namespace
