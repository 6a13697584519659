// The USB tree's error mapping, its checker, its text helpers and its answers to bad arguments; none of
// these needs a device.
#include "oUSBTree/LibusbException.h"
#include "oUSBTree/Utf16.h"
#include "oUSBTree/oUSBTree.h"

#include <gtest/gtest.h>

#include <libusb.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Each row pairs a libusb return code with the result code it must map to. Both the plain integer
// and a libusb_exception carrying that code go through the mapping, so the two forms must agree.
// In libusb terms, -4 (no device) and -5 (not found) both give oErrNotFound, -1 (I/O) and -9
// (pipe) both give oErrIO, and -10 (interrupted) gives oErrCancel. -99 and any value outside
// libusb's codes, including the positive 1, give oErrUnknown.
TEST(LibusbErrorMapping, EveryLibusbCodeHasItsResultCode) {
    const struct {
        int libusb;
        oErr expected;
    } cases[] = {
        {0, oErrNone},
        {-1, oErrIO},
        {-2, oErrParam},
        {-3, oErrPermission},
        {-4, oErrNotFound},
        {-5, oErrNotFound},
        {-6, oErrBusy},
        {-7, oErrTimeout},
        {-8, oErrOverrun},
        {-9, oErrIO},
        {-10, oErrCancel},
        {-11, oErrMemory},
        {-12, oErrUnimplemented},
        {-99, oErrUnknown},
        {-13, oErrUnknown},
        {-100, oErrUnknown},
        {1, oErrUnknown},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(asCorvantaError(c.libusb), c.expected) << "libusb code " << c.libusb;
        // The file name and line given here are placeholders; only the code decides the mapping.
        EXPECT_EQ(asCorvantaError(libusb_exception("f.cpp", 1, c.libusb)), c.expected)
            << "libusb code " << c.libusb;
    }
}

// LIBUSB_CHECKED must record the file and line of the call itself, not of the macro's definition.
TEST(LibusbResult, NegativeValuesThrowWhereTheCallStands) {
    try {
        LIBUSB_CHECKED(LIBUSB_ERROR_BUSY);
        FAIL() << "a negative result must throw";
    } catch (const libusb_exception& e) {
        EXPECT_EQ(e.code, LIBUSB_ERROR_BUSY);
        EXPECT_NE(std::strstr(e.file, "UsbTreeErrorsTest.cpp"), nullptr);
        // The FAIL() and the try sit between, so the call is five lines above this one: 51 = 56 -
        // 5. Adding or removing a line between the call and this check breaks the offset.
        EXPECT_EQ(e.line, __LINE__ - 5);
    }

    // Non-negative results pass through unchanged and convert to whatever type receives them: a
    // size_t, a uint8_t at its top value 255, and a libusb enum.
    const size_t count = LIBUSB_CHECKED(300);
    EXPECT_EQ(count, 300u);
    const uint8_t small = LIBUSB_CHECKED(255);
    EXPECT_EQ(small, 255);
    const libusb_speed speed = LIBUSB_CHECKED(LIBUSB_SPEED_SUPER_PLUS);
    EXPECT_EQ(speed, LIBUSB_SPEED_SUPER_PLUS);
    try {
        // 256 is one past uint8_t's range. Instead of wrapping to 0, the conversion throws with
        // libusb's overflow code.
        const uint8_t tooLarge = LIBUSB_CHECKED(256);
        FAIL() << "256 does not fit into 8 bits, got " << int(tooLarge);
    } catch (const libusb_exception& e) {
        EXPECT_EQ(e.code, LIBUSB_ERROR_OVERFLOW);
    }
}

// The long case covers the boundaries of each UTF-8 length. U+00FC takes 2 bytes, U+0800 and
// U+FFFF take 3 bytes, and U+10000 and U+10FFFF take 4 bytes, the last two coming from surrogate
// pairs.
TEST(Utf16, ConvertsEveryPlaneAndRefusesUnpairedSurrogates) {
    EXPECT_EQ(utf16ToUtf8(u""), "");
    EXPECT_EQ(utf16ToUtf8(u"Hub"), "Hub");
    EXPECT_EQ(utf16ToUtf8(u"\u00fc\u0800\uffff\U00010000\U0010FFFF"),
              "\xC3\xBC\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF");
    // The lengths are given explicitly so the embedded zero unit survives into the UTF-8 result
    // rather than ending it.
    EXPECT_EQ(utf16ToUtf8(std::u16string(u"A\0B", 3)), std::string("A\0B", 3));
    // The bad inputs are: a lone high surrogate; a low surrogate with no high one before it; two
    // highs in a row; and a high surrogate as the last unit after valid text.
    for (const std::u16string& bad : {std::u16string(u"\xD800"), std::u16string(u"\xDC00x"),
                                      std::u16string(u"\xD800\xD800"), std::u16string(u"x\xDBFF")})
        EXPECT_THROW(utf16ToUtf8(bad), std::invalid_argument);
}

TEST(SafelyCopyString, CutsTerminatesAndStopsAtAZeroByte) {
    const std::string text(380, 'a');
    std::vector<char> buffer(379, 'x');
    // A 379-byte buffer holds 378 characters plus the terminating zero, and the return value
    // counts only the characters.
    EXPECT_EQ(safelyCopyStringIntoCharArray(buffer.data(), buffer.size(), text), 378u);
    EXPECT_EQ(buffer[378], '\0');
    EXPECT_EQ(std::string(buffer.data()), std::string(378, 'a'));

    buffer.assign(8, 'x');
    EXPECT_EQ(safelyCopyStringIntoCharArray(buffer.data(), 8, "abc"), 3u);
    EXPECT_STREQ(buffer.data(), "abc");
    // "abc" fills bytes 0 to 2 and the zero goes to byte 3. Byte 4 keeps its filler, so the copy
    // writes no padding.
    EXPECT_EQ(buffer[4], 'x') << "nothing past the terminating zero is touched";

    // A zero byte inside the text ends the copied text; the count is that of the bytes copied.
    buffer.assign(8, 'x');
    EXPECT_EQ(safelyCopyStringIntoCharArray(buffer.data(), 8, std::string("a\0b", 3)), 3u);
    EXPECT_STREQ(buffer.data(), "a");
    EXPECT_EQ(buffer[2], '\0');

    // A cut never splits a UTF-8 sequence; a text that fits is copied whole.
    const struct {
        const char* text;
        size_t capacity;
        const char* expected;
    } utf8[] = {
        {"a\xC3\xA9", 3, "a"},     // 2-byte character cut after its first byte
        {"a\xE4\xB8\xAD", 3, "a"}, // 3-byte character, 1 byte of it would fit
        {"a\xE4\xB8\xAD", 4, "a"}, // 2 bytes of it would fit
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 8, "\xF0\x9F\x98\x80"}, // 4-byte character
        {"\xE4\xB8\xAD", 3, ""},                                     // nothing whole fits
        {"a\xC3\xA9", 4, "a\xC3\xA9"},                               // fits: nothing cut
        {"ab\xC3\xA9", 3, "ab"},                                     // the cut falls between characters
    };
    // The buffer is always 16 bytes; the capacity argument alone limits the copy. The count
    // returned must equal the expected text's length. For "a\xC3\xA9" at capacity 3 there is room
    // for 2 bytes, and taking 'a' plus 0xC3 would split the é, so only "a" is kept. At capacity 4
    // all 3 bytes fit.
    for (const auto& c : utf8) {
        SCOPED_TRACE(testing::Message()
                     << "capacity " << c.capacity << " for " << testing::PrintToString(c.text));
        buffer.assign(16, 'x');
        EXPECT_EQ(safelyCopyStringIntoCharArray(buffer.data(), c.capacity, c.text), std::strlen(c.expected));
        EXPECT_STREQ(buffer.data(), c.expected);
    }

    // Capacity 1 leaves room only for the terminating zero. Capacity 0 and a null buffer both
    // write nothing and return 0. buffer[1] keeping its 'x' shows that none of the three calls
    // wrote past its capacity.
    buffer.assign(2, 'x');
    EXPECT_EQ(safelyCopyStringIntoCharArray(buffer.data(), 1, "abc"), 0u);
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(safelyCopyStringIntoCharArray(buffer.data(), 0, "abc"), 0u);
    EXPECT_EQ(safelyCopyStringIntoCharArray(nullptr, 10, "abc"), 0u);
    EXPECT_EQ(buffer[1], 'x');
}

TEST(UsbTreeArguments, CreateNeedsAContextAndDestroyTakesNull) {
    // The output starts as a non-null dummy so the test can see that a failed create clears it.
    oUSBTree_s* tree = reinterpret_cast<oUSBTree_s*>(0x1);
    // A null libusb context is refused as an initialization failure, not a parameter error. A null
    // output pointer, by contrast, is a parameter error.
    EXPECT_EQ(oUSBTree_Create(&tree, nullptr), oErrInitialization);
    EXPECT_EQ(tree, nullptr);
    EXPECT_EQ(oUSBTree_Create(nullptr, nullptr), oErrParam);

    // Destroy accepts both a null pointer-to-tree and a pointer to a null tree, so cleanup code
    // may call it unconditionally.
    EXPECT_EQ(oUSBTree_Destroy(nullptr), oErrNone);
    oUSBTree_s* none = nullptr;
    EXPECT_EQ(oUSBTree_Destroy(&none), oErrNone);
}

TEST(UsbTreeArguments, NullTreeOrOutputIsAParameterError) {
    libusb_context* context = nullptr;
    // A real libusb context is needed for a valid tree; the device queries below then fail on
    // their arguments before any device matters.
    ASSERT_EQ(libusb_init(&context), 0);
    oUSBTree_s* tree = nullptr;
    ASSERT_EQ(oUSBTree_Create(&tree, context), oErrNone);
    ASSERT_NE(tree, nullptr);

    size_t refs[4];
    size_t count = 7;
    // The count starts at 7 so the test sees that it is cleared to 0 even when the tree itself is
    // null.
    EXPECT_EQ(oUSBTree_GetDevices(nullptr, refs, 4, &count), oErrParam);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(oUSBTree_GetDevices(tree, refs, 4, nullptr), oErrParam);
    // A null array with a non-zero capacity is refused; only capacity 0 may go without an array.
    EXPECT_EQ(oUSBTree_GetDevices(tree, nullptr, 4, &count), oErrParam);

    uint16_t vid = 1, pid = 1;
    EXPECT_EQ(oUSBTree_GetVidPid(nullptr, 0, &vid, &pid), oErrParam);
    EXPECT_EQ(oUSBTree_GetVidPid(tree, 0, nullptr, &pid), oErrParam);
    char buffer[4];
    // The written count is preset to 3 so the check below sees the failure clear it.
    size_t written = 3;
    EXPECT_EQ(oUSBTree_GetProductString(tree, 0, nullptr, 4, &written), oErrParam);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(oUSBTree_GetProductString(tree, 0, buffer, 4, nullptr), oErrParam);
    EXPECT_EQ(oUSBTree_GetPortPath(tree, 0, nullptr), oErrParam);
    int speed = 0;
    EXPECT_EQ(oUSBTree_GetSpeed(tree, 0, &speed, nullptr), oErrParam);
    EXPECT_EQ(oUSBTree_GetDeviceClassification(tree, 0, nullptr), oErrParam);
    EXPECT_EQ(oUSBTree_GetActiveConfigurationInterfacesCount(tree, 0, nullptr), oErrParam);
    EXPECT_EQ(oUSBTree_GetActiveConfigurationInterfaceSettingsCount(tree, 0, 0, nullptr), oErrParam);
    EXPECT_EQ(oUSBTree_GetActiveConfigurationInterfaceClassification(tree, 0, 0, 0, nullptr), oErrParam);
    EXPECT_EQ(oUSBTree_GetIsDoingBulk(tree, 0, nullptr), oErrParam);
    EXPECT_EQ(oUSBTree_GetHasBulkEndpoints(nullptr, 0, nullptr), oErrParam);

    // Both descendant queries return oErrUnimplemented whatever their arguments are.
    EXPECT_EQ(GetCorvantaHubPortDescendents(tree, 0x12345678, 1, refs, 4, &count), oErrUnimplemented);
    EXPECT_EQ(GetCorvantaHubPortDescendentsByDevRef(tree, 0, 1, refs, 4, &count), oErrUnimplemented);

    // Destroy also nulls the caller's pointer. The tree is destroyed before the context it was
    // created with is released.
    EXPECT_EQ(oUSBTree_Destroy(&tree), oErrNone);
    EXPECT_EQ(tree, nullptr);
    libusb_exit(context);
}

} // namespace
