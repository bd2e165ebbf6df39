// The search of the maintenance commands' patterns in a datagram's text.
//
// A pattern is Perl syntax limited to what the commands use: literal
// characters, ".", "\d", "\s", groups "( )", "|", and the greedy "*" and
// "+". The search finds what a backtracking Perl matcher finds (the
// leftmost start, then the first match in priority order, the groups it
// leaves), case ignored, with "." matching every character. It never gives
// up: it remembers each (step, position) that failed, so one search visits
// each of them at most once and costs at most steps x length.
//
// Case is ignored for ASCII letters only; "\s" is space, tab, LF, VT, FF
// and CR; "\d" is 0-9.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class CommandPattern {
 public:
  // One group's span in the text; `matched` false when the group took no
  // part in the match (its span is then empty).
  struct Group {
    size_t begin = 0;
    size_t end = 0;
    bool matched = false;
  };
  // Group 0 is the whole match, then the groups in the order of their "(".
  using Match = std::vector<Group>;

  // Compiles `pattern`. A pattern outside the syntax above gives a pattern
  // that is not Valid() and matches nothing.
  explicit CommandPattern(std::string_view pattern);
  CommandPattern(const CommandPattern&) = delete;
  CommandPattern& operator=(const CommandPattern&) = delete;

  bool Valid() const { return valid_; }
  // Groups counting group 0.
  size_t Groups() const { return groups_; }

  // The first match that starts at `from` or later in `text`; `from` is
  // taken as the text's start. False when there is none. Thread safe.
  bool Search(std::string_view text, size_t from, Match* match) const;

  // The group's text.
  static std::string Text(std::string_view text, const Group& g) {
    return g.matched ? std::string(text.substr(g.begin, g.end - g.begin)) : std::string();
  }

 private:
  enum Op : unsigned char { kChar, kAny, kDigit, kSpace, kSplit, kJump, kSave, kMatch };
  struct Inst {
    Op op;
    unsigned char c = 0;  // kChar: the lower-case character
    int x = 0;            // kSplit: the first choice; kJump: the target; kSave: the slot
    int y = 0;            // kSplit: the second choice
  };
  // A backtracking choice still to try: a step at a position, or (slot >=
  // 0) a group slot to put back to `pos`.
  struct Job {
    int pc;
    long pos;
    int slot;
  };
  class Parser;

  bool Run(std::string_view text, size_t from, size_t start, std::vector<uint64_t>& visited,
           std::vector<long>& slots, std::vector<Job>& stack) const;

  std::vector<Inst> prog_;
  size_t groups_ = 1;
  int first_ = -1;  // the character every match starts with, -1 for any
  bool valid_ = false;
};
