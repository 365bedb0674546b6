// SPDX-License-Identifier: Apache-2.0
// The text module behind the tool's and the harness's output: JSON string literals, terminal
// escaping, and writing all of a text to a descriptor.
#include <fcntl.h>
#include <gtest/gtest.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/platform.hpp"
#include "text/json.hpp"
#include "text/output.hpp"
#include "text/terminal.hpp"
#include "text/utf8.hpp"

namespace {

using nlohmann::json;
using text::LineFeeds;

TEST(Json, QuoteEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff", "\"\xef\xbf\xbd\""},
      {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},                                  // overlong
      {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},                  // surrogate
      {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},  // > U+10FFFF
      {"a\xe2\x82", "\"a\xef\xbf\xbd\xef\xbf\xbd\""},                                // cut short
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(text::json_quote(input), expected) << testing::PrintToString(input);
    EXPECT_TRUE(json::accept(text::json_quote(input)));
  }
}

// Every code point up to U+FFFF (and a few above) survives a round trip through a JSON parser.
TEST(Json, EveryCodePointRoundTrips) {
  std::string all;
  for (char32_t c = 1; c < 0x11000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x80) {
      all += static_cast<char>(c);
    } else if (c < 0x800) {
      all += static_cast<char>(0xC0 | (c >> 6));
      all += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      all += static_cast<char>(0xE0 | (c >> 12));
      all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      all += static_cast<char>(0xF0 | (c >> 18));
      all += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      all += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      all += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  ASSERT_FALSE(text::utf8::first_invalid(all));
  EXPECT_EQ(json::parse(text::json_quote(all)).get<std::string>(), all);
}

struct Shown {
  std::string input;
  std::string kept;     // LineFeeds::keep
  std::string escaped;  // LineFeeds::escape
};

TEST(Terminal, ControlCharactersAreShownNotObeyed) {
  const std::vector<Shown> cases = {
      {"plain text", "plain text", "plain text"},
      {"two\nlines", "two\nlines", "two\\nlines"},
      {"cr\r", "cr\\r", "cr\\r"},
      {"\x1b[31mred", "\\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07", "nul\\x00bel\\x07"},
      {"del\x7f", "del\\x7f", "del\\x7f"},
      {"\xc3\xa9t\xc3\xa9 \xe2\x98\x83", "\xc3\xa9t\xc3\xa9 \xe2\x98\x83",
       "\xc3\xa9t\xc3\xa9 \xe2\x98\x83"},
      {"tab\there", "tab\\there", "tab\\there"},
      // C1 controls, U+009B (a one-byte CSI) among them, and their neighbours that are not.
      {"\xc2\x80 \xc2\x9b[31m \xc2\x9f \xc2\xa0 \xc2\x7f",
       "\\u{80} \\u{9b}[31m \\u{9f} \xc2\xa0 \\xc2\\x7f",
       "\\u{80} \\u{9b}[31m \\u{9f} \xc2\xa0 \\xc2\\x7f"},
      // The bidirectional embeddings, overrides and isolates, and the marks beside them.
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "\\u{202a}\\u{202e}\\u{2066}\\u{2069}",
       "\\u{202a}\\u{202e}\\u{2066}\\u{2069}"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Bytes that are not UTF-8 (a lone 0x9b is a CSI to an 8-bit terminal).
      {"\x9b[2J \xff \xe2\x80", "\\x9b[2J \\xff \\xe2\\x80", "\\x9b[2J \\xff \\xe2\\x80"},
  };
  for (const Shown& c : cases) {
    EXPECT_EQ(text::printable(c.input, LineFeeds::keep), c.kept) << testing::PrintToString(c.input);
    EXPECT_EQ(text::printable(c.input, LineFeeds::escape), c.escaped)
        << testing::PrintToString(c.input);
  }
}

// A pipe's two ends as descriptors, and the calls on them, on either system.
#if defined(_WIN32)
int make_pipe(int (&fds)[2]) { return ::_pipe(fds, 1 << 16, _O_BINARY); }
long read_some(int fd, char* buffer, unsigned size) { return ::_read(fd, buffer, size); }
void close_fd(int fd) { ::_close(fd); }
#else
int make_pipe(int (&fds)[2]) { return ::pipe(fds); }
long read_some(int fd, char* buffer, unsigned size) { return ::read(fd, buffer, size); }
void close_fd(int fd) { ::close(fd); }
#endif

// Far more than a pipe holds: the writes come back short, and every byte must still arrive once.
TEST(Output, WriteAllWritesEverythingOrSaysWhyNot) {
  int fds[2];
  ASSERT_EQ(make_pipe(fds), 0);
  std::string bytes(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  std::string read_back;
  std::thread reader([&] {
    char buffer[4096];
    for (long n; (n = read_some(fds[0], buffer, sizeof buffer)) > 0;) {
      read_back.append(buffer, static_cast<std::size_t>(n));
    }
  });
  const bool wrote = text::write_all(fds[1], bytes);
  close_fd(fds[1]);
  reader.join();
  close_fd(fds[0]);
  EXPECT_TRUE(wrote);
  EXPECT_TRUE(read_back == bytes) << read_back.size() << " of " << bytes.size() << " bytes";

#if defined(_WIN32)
  std::printf("full disk not tried: %s\n", perch_test::kNoFullDeviceOnWindows);
#else
  const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  errno = 0;
  EXPECT_FALSE(text::write_all(full, "x"));
  EXPECT_EQ(errno, ENOSPC);
  ::close(full);
  ::signal(SIGPIPE, SIG_IGN);  // the write fails with EPIPE instead of ending the test
#endif

  ASSERT_EQ(make_pipe(fds), 0);
  close_fd(fds[0]);
  errno = 0;
  EXPECT_FALSE(text::write_all(fds[1], "x"));
  EXPECT_EQ(errno, EPIPE);
  close_fd(fds[1]);
  EXPECT_TRUE(text::write_all(-1, ""));  // nothing to write: no write at all
}

}  // namespace
