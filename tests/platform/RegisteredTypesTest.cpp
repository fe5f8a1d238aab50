/*
 * Feeds the two sources of extension and content type pairs, a mime.types text file and the keys
 * under HKEY_CLASSES_ROOT, into one collecting sink and compares the pairs in order. The file
 * tests use the temp folder, one with a real file and one with a name that must not exist. The
 * registry test needs a fixture that creates keys with different kinds of value, then picks its
 * own pairs out of everything the machine has registered. What the tests create carries the
 * process id in its name, so runs at the same time do not collide.
 */
#include "platform/RegisteredTypes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>
#include <windows.h>

namespace portico::platform {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The sink holds a reference to the vector, so the vector must outlive it. Both views are copied
// into strings, so the pairs do not depend on the caller's buffers after the call.
RegisteredTypeSink Collect(Pairs& into) {
    return [&into](std::string_view extension, std::string_view value) {
        into.emplace_back(extension, value);
    };
}

// GetTempPathW ends the path with a backslash, so callers append a file name directly.
std::wstring TempFolder() {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    return temp;
}

std::string Utf8(const std::wstring& wide) {
    // UTF-8 needs at most three bytes per UTF-16 unit (a surrogate pair takes four for two units),
    // so one call is enough without measuring first. The resize then cuts the string to the bytes
    // written.
    std::string narrow(wide.size() * 3, '\0');
    narrow.resize(static_cast<std::size_t>(
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), narrow.data(),
                              static_cast<int>(narrow.size()), nullptr, nullptr)));
    return narrow;
}

TEST(RegisteredTypesTest, MimeTypesFileGivesEachExtensionInFileOrder) {
    const std::wstring path = TempFolder() + L"portico-mime-\u00E9-" +
                              std::to_wstring(::GetCurrentProcessId()) + L".types";
    // Mixes tabs, double blanks, a CRLF, a type without extensions, a line of blanks, a trailing
    // comment and a last line without a newline.
    const std::string content = "# a comment line\n"
                                "\n"
                                "text/plain\ttxt  text\r\n"
                                "application/x-none\n"
                                "   \t\n"
                                "image/png png # trailing comment\n"
                                "text/javascript js mjs";
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    ::CloseHandle(file);

    Pairs pairs;
    ForEachTypeInMimeTypesFile(Utf8(path), Collect(pairs));
    ::DeleteFileW(path.c_str());

    // The extensions gain a dot that the file does not have, and application/x-none leaves no
    // pair. Vector equality checks the order too.
    const Pairs expected = {{".txt", "text/plain"},
                            {".text", "text/plain"},
                            {".png", "image/png"},
                            {".js", "text/javascript"},
                            {".mjs", "text/javascript"}};
    EXPECT_EQ(pairs, expected);
}

TEST(RegisteredTypesTest, MissingMimeTypesFileGivesNothing) {
    Pairs pairs;
    ForEachTypeInMimeTypesFile(Utf8(TempFolder()) + "portico-no-such.types", Collect(pairs));
    EXPECT_TRUE(pairs.empty());
}

// Registers a few extensions of our own for the life of the test. Under Wine the test prefix
// is thrown away afterwards; on Windows the keys are removed again.
class RegistryTypesFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // TearDown runs even after a skip or a failed assertion here, and it passes each name to
        // RegDeleteTreeW. So the names are all set before the first step that can leave this
        // method.
        const std::wstring suffix = std::to_wstring(::GetCurrentProcessId());
        plain_ = L".porticoa" + suffix;
        expand_ = L".porticob" + suffix;
        number_ = L".porticoc" + suffix;
        none_ = L".porticod" + suffix;
        noDot_ = L"porticoe" + suffix;
        // Only the first key may fail with a skip, as a sign of missing rights. Once it is
        // written, a later failure is a real one.
        if (!Create(plain_, REG_SZ, L"text/x-Portico; charset=windows-1252")) {
            GTEST_SKIP() << "HKEY_CLASSES_ROOT is not writable here";
        }
        ASSERT_TRUE(Create(expand_, REG_EXPAND_SZ, L"application/%TEMP%"));
        ASSERT_TRUE(CreateNumber(number_));
        // With a null value Create makes the key but no "Content Type" value, so the type given
        // here is not used.
        ASSERT_TRUE(Create(none_, REG_NONE, nullptr));
        ASSERT_TRUE(Create(noDot_, REG_SZ, L"text/x-nodot"));
    }

    void TearDown() override {
        for (const std::wstring* key : {&plain_, &expand_, &number_, &none_, &noDot_}) {
            ::RegDeleteTreeW(HKEY_CLASSES_ROOT, key->c_str());
        }
    }

    static bool Create(const std::wstring& name, DWORD type, const wchar_t* value) {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        LSTATUS status = ERROR_SUCCESS;
        if (value != nullptr) {
            // The size of string data in the registry is in bytes and counts the terminator:
            // "text/x-nodot" has 12 characters, so (12 + 1) * 2 = 26.
            const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
            status = ::RegSetValueExW(key, L"Content Type", 0, type,
                                      reinterpret_cast<const BYTE*>(value), bytes);
        }
        ::RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }

    // Separate from Create because the data is the raw four bytes of a DWORD, with no terminator
    // to count.
    static bool CreateNumber(const std::wstring& name) {
        HKEY key = nullptr;
        if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr) != ERROR_SUCCESS) {
            return false;
        }
        const DWORD number = 7;
        const LSTATUS status =
            ::RegSetValueExW(key, L"Content Type", 0, REG_DWORD,
                             reinterpret_cast<const BYTE*>(&number), sizeof number);
        ::RegCloseKey(key);
        return status == ERROR_SUCCESS;
    }

    std::wstring plain_, expand_, number_, none_, noDot_;
};

TEST_F(RegistryTypesFixture, StringValuesOfDotKeysAreHandedOverAsWritten) {
    Pairs all;
    ForEachRegisteredType(Collect(all));
    Pairs ours;
    for (const auto& pair : all) {
        // The key without a dot also contains "portico", so it would show up here if it were
        // handed over by mistake.
        if (pair.first.find("portico") != std::string::npos) {
            ours.push_back(pair);
        }
        EXPECT_GE(pair.first.size(), 2u);
        EXPECT_EQ(pair.first.front(), '.');
    }
    const std::string suffix = std::to_string(::GetCurrentProcessId());
    // The capital P, the charset parameter and the unexpanded %TEMP% must survive. The keys with a
    // number, with no value and without a dot are left out.
    const Pairs expected = {{".porticoa" + suffix, "text/x-Portico; charset=windows-1252"},
                            {".porticob" + suffix, "application/%TEMP%"}};
    EXPECT_EQ(ours, expected);
}

} // namespace
} // namespace portico::platform
