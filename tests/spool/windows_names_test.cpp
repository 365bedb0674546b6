// SPDX-License-Identifier: Apache-2.0
// The Windows file-name rule for perch names: decided by the rule alone on every system, and
// applied by check_perch_name (and so by every operation) on Windows only.
#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <string>
#include <vector>

#include <perch/common/perch_name.hpp>
#include <perch/common/spool.hpp>
#include "common/windows_names.hpp"
#include "support/platform.hpp"
#include "support/temp_dir.hpp"

namespace {

using common::spool::windows_name_fault;
using namespace std::string_literals;

// Names Windows would change, refuse or read as a device, with the reason's telling words.
const std::vector<std::pair<std::string, std::string>> kRefused = {
    {"a:b", "does not allow"},
    {"a<b", "does not allow"},
    {"a>b", "does not allow"},
    {"a\"b", "does not allow"},
    {"a|b", "does not allow"},
    {"what?", "does not allow"},
    {"a*", "does not allow"},
    {"tab\there", "control"},
    {"bell\x07", "control"},
    {"agent.", "dot or a space"},
    {"agent ", "dot or a space"},
    {"CON", "device"},
    {"con", "device"},
    {"Nul", "device"},
    {"nul.txt", "device"},
    {"NUL .log", "device"},
    {"PRN", "device"},
    {"AUX", "device"},
    {"COM1", "device"},
    {"com9", "device"},
    {"LPT0", "device"},
    {"COM\xc2\xb9", "device"},
    {"CONIN$", "device"},
    {"conout$", "device"},
    {"bad\xff", "UTF-8"},
    {"half\xc3", "UTF-8"},
};

// Close to the above, yet plain Windows names.
const std::vector<std::string> kAccepted = {
    "agent-w1", "CONSOLE", "NULL",        "COM10",        "LPT",          "com", "nul-x",
    ".hidden",  "a.b",     "caf\xc3\xa9", "\xe8\x9c\x82", "COM\xc2\xb9x", "a b", "auxiliary",
};

TEST(WindowsNames, TheRuleRefusesWhatWindowsWouldChangeOrReadAsADevice) {
  for (const auto& [name, words] : kRefused) {
    SCOPED_TRACE(name);
    const char* fault = windows_name_fault(name);
    ASSERT_NE(fault, nullptr);
    EXPECT_NE(std::string(fault).find(words), std::string::npos) << fault;
  }
  for (const auto& name : kAccepted) {
    EXPECT_EQ(windows_name_fault(name), nullptr) << name << ": " << windows_name_fault(name);
  }
}

// On Windows every operation refuses such a name before anything exists; elsewhere the rule is
// not applied and the names stay what they always were.
TEST(WindowsNames, CheckPerchNameAppliesItOnWindowsOnly) {
  for (const auto& [name, words] : kRefused) {
    SCOPED_TRACE(name);
    const auto checked = common::spool::check_perch_name(name);
    EXPECT_EQ(checked.has_value(), !perch_test::kWindows);
    if (!perch_test::kWindows) continue;
    EXPECT_TRUE(checked.error().is<common::spool::InvalidPerchName>())
        << checked.error().describe();
    const perch_test::TempDir tmp;
    const auto opened = common::spool::open_spool(name, tmp / "root");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<common::spool::InvalidPerchName>());
    EXPECT_FALSE(std::filesystem::exists(tmp / "root"));
  }
  for (const auto& name : kAccepted) {
    EXPECT_TRUE(common::spool::check_perch_name(name)) << name;
  }
}

// Which names are devices does not hang on a locale the program set: in Turkish the C library's
// toupper makes 'i' something else than 'I', and "conin$" would pass for a plain name.
TEST(WindowsNames, DeviceNamesDoNotDependOnTheLocale) {
  const char* set = nullptr;
  for (const char* locale : {"tr_TR.ISO-8859-9", "tr_TR.UTF-8", "tr_TR", "Turkish_Turkey.1254"}) {
    set = std::setlocale(LC_CTYPE, locale);
    if (set != nullptr) break;
  }
  if (set == nullptr) {
    GTEST_SKIP() << "no Turkish locale is installed (Debian: the locales package, tr_TR generated)";
  }
  for (const char* name : {"conin$", "Conin$.txt", "lpt1", "coNIN$"}) {
    EXPECT_NE(windows_name_fault(name), nullptr) << name << " in " << set;
  }
  std::setlocale(LC_CTYPE, "C");
}

}  // namespace
