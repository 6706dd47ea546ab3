// UUID generation, canonical text and the accepted text forms.

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/uuid.h"

namespace travik {
namespace {

// Checks that UUIDs are read from several spellings into one canonical text, that malformed input
// gives an exact error message, and that random ids are well formed and distinct. The parsing
// tests are tables run through the same parse call. The last test draws ids in a forked child and
// in separate threads, where a copied or shared generator state would show up as equal ids.
constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Uuid, AcceptedForms) {
  const char* forms[] = {
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "67e5504410b1426f9247bb680e5fe0c8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* form : forms) {
    auto parsed = Uuid::parse(form);
    ASSERT_TRUE(parsed) << form << ": " << parsed.error();
    EXPECT_EQ(parsed->to_string(), kCanonical) << form;
  }
}

TEST(Uuid, RejectedForms) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Positions in the messages count from 1: in {0x} the brace is 1, the zero 2 and the x 3. Text
  // without hyphens or braces is judged by its total length, 32. Braced or prefixed text is split
  // into groups at the hyphens, so 32 plain digits inside braces count as one group and are
  // refused.
  const Case cases[] = {
      {"x", "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 1"},
      {"", "invalid length: expected length 32 for simple format, found 0"},
      {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected length 32 for simple format, found 31"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
      {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
      {"67e55044-10b1-426f-9247-bb680e5fe0cg",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 36"},
      // a bad character is reported before any length or group fault, counted over the whole text
      {"0011-22x3",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 8"},
      {"{0x}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `x` at 3"},
      // a character outside ASCII is named whole, its position counted in bytes; a stray byte alone
      {"\xc3\xa9",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xc3\xa9` at 1"},
      {"0011-22\xe2\x82\xac"
       "3",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xe2\x82\xac` "
       "at 8"},
      {"{0\xf0\x9f\x98\x80}",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found "
       "`\xf0\x9f\x98\x80` at 3"},
      {"0\xe2\x82",
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\xe2` at 2"},
      // the group count before the groups' lengths
      {"0011-2233", "invalid group count: expected 5, found 2"},
      {"{}", "invalid group count: expected 5, found 1"},
      {"urn:uuid:", "invalid group count: expected 5, found 1"},
      {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid group count: expected 5, found 1"},
      {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
      {"67e55044-10b1-426f-9247-bb680e5fe0c81", "invalid group length in group 4: expected 12, found 13"},
  };
  for (const Case& c : cases) {
    auto parsed = Uuid::parse(c.text);
    // An assertion that stops the test, because error() may be read only when parsing has failed.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(Uuid, RandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    Uuid id = Uuid::new_v4();
    std::string text = id.to_string();
    // 32 hex digits and 4 hyphens. This must hold before the fixed positions below are read.
    ASSERT_EQ(text.size(), 36u);
    // The version digit opens the third group: 8 digits, a hyphen, 4 digits and a hyphen put it at
    // index 14.
    EXPECT_EQ(text[14], '4');
    // The variant digit opens the fourth group, at index 19. Its two top bits are 10, which leaves
    // 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    EXPECT_EQ(Uuid::parse(text).value(), id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// Ids come from a per-thread generator: a forked child must not repeat its parent's next ids, and
// threads must not share a stream.
TEST(Uuid, RandomIdsDifferAcrossForkAndThreads) {
  (void)Uuid::new_v4();  // this thread's generator is seeded before the fork
  // The pipe brings the child's id back, since memory written after the fork is not shared with
  // the parent.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const Uuid id = Uuid::new_v4();
    // Sixteen bytes are below the size up to which a pipe write is atomic, so the id arrives in
    // one piece. The child then leaves through _exit, which skips the parent's exit handlers and
    // buffered output copied by the fork.
    const bool sent = ::write(fds[1], id.bytes().data(), 16) == 16;
    ::_exit(sent ? 0 : 1);
  }
  // Drawn after the fork, as the child's id is: had the child kept a plain copy of the generator
  // state, both would be the same.
  const Uuid mine = Uuid::new_v4();
  std::array<std::uint8_t, 16> theirs{};
  ASSERT_EQ(::read(fds[0], theirs.data(), theirs.size()), 16);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_NE(mine.bytes(), theirs);

  // Each thread is joined before the next starts, so the two slots are written without a race and
  // each holds the first id of a fresh thread.
  std::array<Uuid, 2> firsts;
  std::thread other([&] { firsts[1] = Uuid::new_v4(); });
  other.join();
  std::thread another([&] { firsts[0] = Uuid::new_v4(); });
  another.join();
  EXPECT_NE(firsts[0], firsts[1]);
}

}  // namespace
}  // namespace travik
