#include "service/CommandPattern.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

unsigned char Lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

// Reads the pattern into a tree, then writes the tree as steps:
//   group k:   save 2k, body, save 2k+1
//   a|b:       split(a, b); a; jump end; b; end
//   x*:        L: split(x, end); x; jump L; end
//   x+:        L: x; split(L, end); end
// A split tries its first choice first, as a greedy Perl matcher does.
class CommandPattern::Parser {
 public:
  Parser(std::string_view text, CommandPattern* out) : s_(text), out_(out) {}

  bool Compile() {
    std::unique_ptr<Node> root = Alternation();
    if (!root || pos_ != s_.size()) return false;
    Node whole{Node::kGroup};
    whole.group = 0;
    whole.kids.push_back(std::move(root));
    Emit(whole);
    out_->prog_.push_back({kMatch});
    out_->groups_ = groups_;
    return true;
  }

 private:
  struct Node {
    enum Kind { kStep, kGroup, kConcat, kAlt, kStar, kPlus } kind;
    Inst step{kMatch};
    size_t group = 0;
    std::vector<std::unique_ptr<Node>> kids;
  };

  std::unique_ptr<Node> Alternation() {
    auto alt = std::make_unique<Node>(Node{Node::kAlt});
    for (;;) {
      std::unique_ptr<Node> c = Concatenation();
      if (!c) return nullptr;
      alt->kids.push_back(std::move(c));
      if (pos_ >= s_.size() || s_[pos_] != '|') break;
      ++pos_;
    }
    if (alt->kids.size() == 1) return std::move(alt->kids[0]);
    return alt;
  }

  std::unique_ptr<Node> Concatenation() {
    auto cat = std::make_unique<Node>(Node{Node::kConcat});
    while (pos_ < s_.size() && s_[pos_] != '|' && s_[pos_] != ')') {
      std::unique_ptr<Node> a = Atom();
      if (!a) return nullptr;
      while (pos_ < s_.size() && (s_[pos_] == '*' || s_[pos_] == '+')) {
        auto rep = std::make_unique<Node>(Node{s_[pos_] == '*' ? Node::kStar : Node::kPlus});
        rep->kids.push_back(std::move(a));
        a = std::move(rep);
        ++pos_;
      }
      cat->kids.push_back(std::move(a));
    }
    return cat;
  }

  std::unique_ptr<Node> Step(Op op, unsigned char c = 0) {
    auto n = std::make_unique<Node>(Node{Node::kStep});
    n->step = Inst{op, c};
    return n;
  }

  std::unique_ptr<Node> Atom() {
    const unsigned char c = static_cast<unsigned char>(s_[pos_++]);
    switch (c) {
      case '(': {
        auto g = std::make_unique<Node>(Node{Node::kGroup});
        g->group = groups_++;
        std::unique_ptr<Node> body = Alternation();
        if (!body || pos_ >= s_.size() || s_[pos_] != ')') return nullptr;
        ++pos_;
        g->kids.push_back(std::move(body));
        return g;
      }
      case '.':
        return Step(kAny);
      case '\\': {
        if (pos_ >= s_.size()) return nullptr;
        const char e = s_[pos_++];
        if (e == 'd') return Step(kDigit);
        if (e == 's') return Step(kSpace);
        return nullptr;
      }
      case '*': case '+': case '?': case '{': case '}': case '[': case ']':
      case '^': case '$': case ')': case '|':
        return nullptr;
      default:
        return Step(kChar, Lower(c));
    }
  }

  int Here() const { return static_cast<int>(out_->prog_.size()); }
  int Put(Inst i) {
    out_->prog_.push_back(i);
    return Here() - 1;
  }

  void Emit(const Node& n) {
    std::vector<Inst>& prog = out_->prog_;
    switch (n.kind) {
      case Node::kStep:
        Put(n.step);
        break;
      case Node::kGroup:
        Put({kSave, 0, static_cast<int>(2 * n.group)});
        Emit(*n.kids[0]);
        Put({kSave, 0, static_cast<int>(2 * n.group + 1)});
        break;
      case Node::kConcat:
        for (const auto& k : n.kids) Emit(*k);
        break;
      case Node::kAlt: {
        std::vector<int> jumps;
        for (size_t i = 0; i < n.kids.size(); ++i) {
          int split = -1;
          if (i + 1 < n.kids.size()) split = Put({kSplit});
          if (split >= 0) prog[split].x = Here();
          Emit(*n.kids[i]);
          if (split >= 0) {
            jumps.push_back(Put({kJump}));
            prog[split].y = Here();
          }
        }
        for (int j : jumps) prog[j].x = Here();
        break;
      }
      case Node::kStar: {
        const int loop = Put({kSplit});
        prog[loop].x = Here();
        Emit(*n.kids[0]);
        Put({kJump, 0, loop});
        prog[loop].y = Here();
        break;
      }
      case Node::kPlus: {
        const int body = Here();
        Emit(*n.kids[0]);
        const int split = Put({kSplit, 0, body});
        prog[split].y = Here();
        break;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  size_t groups_ = 1;
  CommandPattern* out_;
};

CommandPattern::CommandPattern(std::string_view pattern) {
  Parser p(pattern, this);
  valid_ = p.Compile();
  if (!valid_) {
    prog_.clear();
    groups_ = 1;
    return;
  }
  // A match can only start at its first character when the steps lead to
  // one without a choice.
  for (const Inst& in : prog_) {
    if (in.op == kSave) continue;
    if (in.op == kChar) first_ = in.c;
    break;
  }
}

// One attempt from `start`. `visited` holds one bit per (position - from,
// step), shared by the attempts of one search: a pair seen before has
// failed already, since the steps after it do not depend on how it was
// reached (the patterns have no back-references).
bool CommandPattern::Run(std::string_view text, size_t from, size_t start, std::vector<uint64_t>& visited,
                         std::vector<long>& slots, std::vector<Job>& stack) const {
  const size_t steps = prog_.size();
  const size_t limit = (text.size() - from + 1) * steps;
  const long n = static_cast<long>(text.size());
  stack.clear();
  stack.push_back({0, static_cast<long>(start), -1});
  while (!stack.empty()) {
    const Job job = stack.back();
    stack.pop_back();
    if (job.slot >= 0) {
      slots[static_cast<size_t>(job.slot)] = job.pos;
      continue;
    }
    int pc = job.pc;
    long p = job.pos;
    for (;;) {
      const size_t bit = (static_cast<size_t>(p) - from) * steps + static_cast<size_t>(pc);
      const size_t word = bit / 64;
      if (word >= visited.size()) visited.resize(std::min(std::max(word + 1, visited.size() * 2), limit / 64 + 1));
      const uint64_t mask = uint64_t{1} << (bit % 64);
      if (visited[word] & mask) break;
      visited[word] |= mask;
      const Inst& in = prog_[static_cast<size_t>(pc)];
      const unsigned char c = p < n ? static_cast<unsigned char>(text[static_cast<size_t>(p)]) : 0;
      bool ok = true;
      switch (in.op) {
        case kChar: ok = p < n && Lower(c) == in.c; break;
        case kAny: ok = p < n; break;
        case kDigit: ok = p < n && IsDigit(c); break;
        case kSpace: ok = p < n && IsSpace(c); break;
        case kSplit:
          stack.push_back({in.y, p, -1});
          pc = in.x;
          continue;
        case kJump:
          pc = in.x;
          continue;
        case kSave:
          stack.push_back({0, slots[static_cast<size_t>(in.x)], in.x});
          slots[static_cast<size_t>(in.x)] = p;
          ++pc;
          continue;
        case kMatch:
          return true;
      }
      if (!ok) break;
      ++pc;
      ++p;
    }
  }
  return false;
}

bool CommandPattern::Search(std::string_view text, size_t from, Match* match) const {
  if (!valid_ || from > text.size()) return false;
  std::vector<uint64_t> visited;
  std::vector<long> slots(2 * groups_, -1);
  std::vector<Job> stack;
  for (size_t start = from; start <= text.size(); ++start) {
    if (first_ >= 0 && (start == text.size() || Lower(static_cast<unsigned char>(text[start])) != first_)) continue;
    if (!Run(text, from, start, visited, slots, stack)) continue;
    if (match) {
      match->assign(groups_, Group{});
      for (size_t g = 0; g < groups_; ++g) {
        const long b = slots[2 * g], e = slots[2 * g + 1];
        if (b >= 0 && e >= 0) (*match)[g] = Group{static_cast<size_t>(b), static_cast<size_t>(e), true};
      }
    }
    return true;
  }
  return false;
}
