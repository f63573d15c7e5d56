#pragma once
// Asking peers for the parent a held vertex lacks. Without an ask, a vertex parked for a
// missing parent waits for a tip announcement, which nothing sends between peers whose tips
// were equal at the last one: a node that missed one vertex (its store failed while the vertex
// came, a queue was past its bound, the vertex was lost on its way) would hold every later
// child of it until a new connection. So each missing id is asked for with RequestVertex. The
// ask is a message on the chain's topic like any other, which reaches every peer, the one that
// sent the child among them (there is no request to one peer); whoever stores the vertex
// answers with it, and it comes back as a vertex like any other. When an asked-for parent
// lacks a parent in turn, the gap is deeper than one vertex: a BackfillRequest from the
// node's tips then asks for the whole of it at once.
//
// Every ask reaches every peer and makes each of them read its store, so asks are paced:
//  - an id is asked for at most once at a time: first a moment after its child was held (a
//    parent still on its way needs no ask; the parent of an asked-for parent is asked for at
//    once, since nothing else brings it), then again after a wait that starts past gossip's
//    memory of a message and the answerer's repeat window (an answer within them is refused as
//    bytes already seen, by the answerer and by this node) and doubles up to a bound, at most
//    kParentAsks times in all; an id given up after its last ask counts against the peer that
//    sent its child, as a vertex refused would;
//  - all asks together keep to the credit a peer gives one source (RequestAdmission): at most
//    kVertexAnswersPerSource reads in a window (a second and a margin for the way), a credit of
//    as many that refills at that rate, a read that finds the vertex costing one and one that
//    does not costing kVertexMissCost. An ask is gossip: every peer it reaches that lacks the id
//    reads its store in vain and charges this node the miss, whoever answers. So every ask costs
//    the miss, answered or not; the asker never spends more than a peer grants, and no peer
//    refuses one of its asks for the rate alone. Asks go at a quarter of the peer's rate;
//  - an id a peer has vouched for is asked for before one that only a lone vertex names, and
//    a walk back from a tip a peer announced before both. A valid looking vertex costs its
//    sender the chain's work and nothing more, and one from each of a hundred groups, each
//    naming a parent nobody has, would otherwise hold every other ask back by a turn for each
//    of them, six asks over minutes before each is given up. So each want carries its evidence
//    (Evidence, below): the wants with the most evidence among those due are asked first, and
//    while they are due those with less share one ask in every kLesserAskTurn (the wants of a
//    level below take turns in it, the highest first). With nothing better due, lone wants
//    have the whole pace;
//  - the asks that follow a want are its line: the parent of a vertex that answered an ask
//    keeps the level of that ask and the group of the want, whoever answered, so a group's
//    answers to its own asks lift nothing and a walk stays the one group's turn at its level.
//    Only a tip a group announced and showed (it sent the vertex itself) starts a walk, and a
//    walk's step that went unanswered by its next try falls to a named want: a crowd reaches
//    the top level one shown vertex at a time, one ask each, never by answering itself,
//    naming stored tips, announcing ids it does not show, or chaining;
//  - within a level, the asks due are shared among the address groups of the connections the
//    children came in by (the peer itself when its link carries no address), in turns. A group
//    that has had no ask at the level yet is served newest first; the groups served there
//    before take turns in order of arrival (a group served goes to the end again while it has
//    more due); and while both have asks due, they take every other ask. So a crowd that came
//    first holds a group's first ask back by none of its turns (a vertex missed mid-stream is
//    asked for at once beside a hundred groups of lone vertices), a crowd of new groups holds a
//    group's later asks back by at most every other ask, and one group's wants, under however
//    many identities, take one group's turn. The ids wanted are bounded, and past the bound a
//    new one takes the place of the oldest of the group that gave the most;
//  - a back-fill request goes at most once per kParentBackfillInterval, well inside a peer's
//    share of back-fill answers.
// A want ends when its vertex is stored. A copy of it held for a parent of its own (the id
// covers the body alone: a copy may carry broken signatures) pauses its asks, the want kept,
// and the asks resume when that copy is refused while children still wait.
//
// Owned by the apply loop alone; no lock.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/types.hpp"
#include "node/backfill.hpp"
#include "node/vertex_origins.hpp"

namespace tesmir::node {

// The first ask, after the child was held (unless that child was itself asked for).
inline constexpr std::chrono::milliseconds kParentAskDelay{1'000};
// The wait after the first ask: past the answerer's repeat window and gossip's memory of the
// answer (5 s, forgotten at the heartbeat after), doubled after each later ask up to the bound.
inline constexpr std::chrono::milliseconds kParentAskRetry{std::chrono::seconds(kVertexRepeatWindow) +
                                                           std::chrono::seconds(1)};
inline constexpr std::chrono::milliseconds kParentAskRetryMax{60'000};
inline constexpr unsigned kParentAsks = 6;
// Asks in any one second: the reads a peer gives one source in a second. The credit the peer
// keeps for this node holds as many answers and refills at that rate a second.
inline constexpr std::size_t kParentAsksPerSecond = kVertexAnswersPerSource;
// The peer counts a source's reads in seconds of its own, each begun by the first request it
// reads after the last one ended: asks sent a second apart may come within one of them, the
// earlier late and the later early, and the later would be refused for the rate alone. So the
// asks of one second keep to a window of a second and a margin for the way.
inline constexpr std::chrono::milliseconds kParentAskWindow{1'250};
inline constexpr double kParentAskCredit = static_cast<double>(kVertexAnswersPerSource);
inline constexpr std::chrono::seconds kParentBackfillInterval{10};
inline constexpr std::size_t kParentWants = 1'024;

// How far the peers have shown that a wanted id exists. A level is kept along a line (the parent
// of an answer takes the level of the ask it answered), and only another group's word lifts a
// want of a group beyond what the group itself showed.
enum class Evidence : std::uint8_t {
  Lone,   // only the held vertex that lacks it names it (or its own group's answers to lone asks)
  Named,  // a peer named it or the child that lacks it: a tip it announced, a vertex of a back-fill
          // answer, a child whose other parents are stored here, another group's answer to an ask
  Walk,   // the parent of a tip its group announced and sent, and of an answer to an ask of that
          // level: a walk back from a peer's tip, one step on
};
inline constexpr std::size_t kEvidenceLevels = 3;
// While wants of a higher level are due, every kLesserAskTurn-th ask goes to the highest level
// below them that has one due.
inline constexpr unsigned kLesserAskTurn = 4;
// A source's word for what it sends itself (it announced the child or the parent, it answered
// an ask for one of its own wants, its child links to what this node stores) costs it nothing:
// of the wants such a word alone raised, each source has at most this many above Lone at once
// (those paused for a held copy aside), the rest staying where they were. One honest peer's walk
// back has one want open at a time; a source sending many children of parents nobody else
// names gets no more than the few.
inline constexpr std::size_t kOwnWordWants = 2;

// What is to be sent now.
struct ParentAsk {
  TxId id;
  std::string peer;      // the peer that sent the first child held for it
  unsigned attempt = 1;  // this ask's place among the id's asks
};
struct ParentAsks {
  std::vector<ParentAsk> vertices;  // one RequestVertex each
  bool backfill = false;            // a BackfillRequest from the node's tips
  std::string backfill_peer;        // the peer of the deep want that called for it
  // Ids given up after their last ask; `attempt` is the asks they had. The peer that sent the
  // child is charged as for a vertex refused.
  std::vector<ParentAsk> given_up;
};

class ParentAsker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  explicit ParentAsker(std::size_t max_wants = kParentWants) : max_wants_(max_wants) {}

  // A vertex from `from` was held for the missing parent `id`; `deep` when that vertex was itself
  // wanted (an asked-for parent that lacks a parent in turn); `evidence` what the peers have
  // shown of `id`. When `id` is wanted already, it only takes the deeper and the better of each.
  // `own_word` when that evidence rests on the word of the source the child came from alone.
  // `step`: how many answers of its line came before it (0 when its child answered no ask).
  void want(const TxId& id, const VertexOrigin& from, bool deep, TimePoint now, Evidence evidence = Evidence::Lone,
            bool own_word = false, unsigned step = 0);
  // A peer has shown `id` to exist this far: a want of less evidence gets this much (within
  // kOwnWordWants when `own_word`: the want's own source showed it). Whether it is wanted.
  bool raise(const TxId& id, Evidence evidence, bool own_word = false);
  // The source (group, or peer) of the first child held for `id`; none when it is not wanted.
  const std::string* source_of(const TxId& id) const;
  // The evidence of the want of `id`; none when it is not wanted.
  std::optional<Evidence> evidence(const TxId& id) const;
  // The level the line of the want of `id` goes on at: a walk's, even for a step asked again
  // below it (an answer that came late takes the walk on), else the want's evidence.
  std::optional<Evidence> line_level(const TxId& id) const;
  // How many answers of its line came before the want of `id` (0 when it is not wanted).
  unsigned line_step(const TxId& id) const;
  // The vertex `id` is stored (applied now or before): it is asked for no more. Whether it was
  // wanted.
  bool settle(const TxId& id);
  // A copy of `id` came and is held for a parent of its own: its asks pause, the want kept (the
  // copy may yet be refused). Whether it was wanted.
  bool pause(const TxId& id);
  // The held copy of `id` was refused and children still wait for it: a paused want is asked for
  // again from `now`. Whether it is wanted.
  bool resume(const TxId& id, TimePoint now);
  // The asks due at `now`, within the pace; each counts as sent. An id whose last wait has run
  // out is given up.
  ParentAsks take_due(TimePoint now);
  // When take_due next has something to do: the earliest wait's end, or the next room in the
  // pace when that is later. Nothing when no id is wanted.
  std::optional<TimePoint> next_due() const;

  std::size_t wanted() const { return wants_.size(); }
  bool wants(const TxId& id) const { return wants_.contains(id.bytes); }
  bool paused(const TxId& id) const {
    auto it = wants_.find(id.bytes);
    return it != wants_.end() && it->second.paused;
  }
  // The credit a peer holds for this node at `now`, as the asker counts it.
  double credit(TimePoint now) const;
  // Since the asker was made: RequestVertex and BackfillRequest asks handed out, ids given up
  // after their last ask, and ids put out by the bound.
  std::uint64_t vertex_asks() const { return vertex_asks_; }
  std::uint64_t backfill_asks() const { return backfill_asks_; }
  std::uint64_t given_up() const { return given_up_; }
  std::uint64_t put_out() const { return put_out_; }

 private:
  struct Want {
    std::string peer;
    std::string source;  // the group its child came in by, or the peer when none is known
    TimePoint due{};
    std::uint64_t seq = 0;  // the order of the wants' arrival
    unsigned asks = 0;
    bool deep = false;
    bool paused = false;  // a copy is held: out of the schedule
    Evidence evidence = Evidence::Lone;
    bool own_word = false;  // its evidence rests on its source's word alone
    bool walk = false;      // a step of a walk, though asked again as a named want
    unsigned step = 0;      // answers of its line before it
  };
  using Line = std::list<std::string>;
  struct SourceWants {
    std::size_t count = 0;
    std::size_t own_word = 0;  // its wants raised by its own word alone, not paused
    // Its place in the line of turns of each level, while it has one there: in `fresh_` until it
    // has had an ask at that level, in `lines_` from then on.
    std::array<std::optional<Line::iterator>, kEvidenceLevels> place;
    std::array<bool, kEvidenceLevels> served{};
  };
  using Schedule = std::set<std::pair<TimePoint, Bytes32>>;

  void erase(std::unordered_map<Bytes32, Want, Key32Hash>::iterator it);
  // The wait after the `asks`-th ask.
  static std::chrono::steady_clock::duration wait_after(unsigned asks);
  void leave_line(SourceWants& s, std::size_t level);
  // Gives `w` `evidence` where it is more than it has, within its source's room for its own word.
  void lift(Want& w, Evidence evidence, bool own_word);

  std::size_t max_wants_;
  std::unordered_map<Bytes32, Want, Key32Hash> wants_;
  Schedule schedule_;
  std::map<std::string, SourceWants, std::less<>> sources_;
  std::array<Line, kEvidenceLevels> lines_;  // of each level, the groups with a turn to come, the next first
  // Of each level, the groups with a turn to come that have had no ask there, the newest first.
  std::array<Line, kEvidenceLevels> fresh_;
  // Of each level, whether the next ask goes to a group of `fresh_` when both lines have one due.
  std::array<bool, kEvidenceLevels> fresh_next_{};
  // Asks of a higher level given while a lower one had a want due, since the lower one's last turn.
  unsigned passed_over_ = 0;
  std::uint64_t next_seq_ = 0;
  std::deque<TimePoint> recent_;  // the asks of the last second, oldest first
  // The peer's credit just after the last ask, at `credit_at_` (full before the first ask).
  double credit_ = kParentAskCredit;
  std::optional<TimePoint> credit_at_;
  std::optional<TimePoint> last_backfill_;
  std::uint64_t vertex_asks_ = 0;
  std::uint64_t backfill_asks_ = 0;
  std::uint64_t given_up_ = 0;
  std::uint64_t put_out_ = 0;
};

}  // namespace tesmir::node
