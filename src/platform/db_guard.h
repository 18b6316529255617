// The guard of a database's files (Database::Impl::Guard): whether the
// write-ahead log and the database file are still the database's own, and
// what is done once one is not. Not for use outside platform/.
//
// This header is the tail of db_internal.h, which includes it after
// Database::Impl is whole (the guard reads and locks its members):
// include db_internal.h, never this file alone. Its code:
//
//   db_judgement.cpp  the question, Judge: what is looked at (the names,
//                     the seal, the log) and the evidence a file without
//                     the seal is judged by
//   db_known.cpp      what is known of the log and the file, kept as the
//                     database goes (followed, checked, taken afresh)
//   db_refusal.cpp    the acts: one Refuse… per cause (what each copies,
//                     keeps and marks), the file taken as the database's
//                     own (TakeAsItsOwn), the errors and the reasons
//                     callers are told, and what the close asks of them
//   db_marks.cpp      the marks a refusal leaves beside the file, and their
//                     reading at the next open and at the orderly stop
//   db_guard.cpp      where the database's run meets the guard: the open,
//                     each commit, each checkpoint, each connection opened
//                     by the database's name, damage SQLite reports
//
// Writes are refused for one of four causes, each found on evidence, never
// for want of an explanation:
//   1. the log lost: the write-ahead log at its name was deleted or is
//      another file (ErrLogLost); what the lost log held is copied into the
//      database file first;
//   2. the log rewritten: another log was copied over it in place, so that
//      it no longer holds what the shared index says (ErrLogRewritten);
//      nothing of it is copied into the file;
//   3. the file replaced: another file at the database's name, cut short,
//      or holding what no checkpoint of the database's own log could have
//      written there (a backup put back; ErrFileReplaced);
//   4. the file damaged: SQLite found it damaged, or a read of it failed
//      (ErrFileDamaged, ErrFileUnreadable); the log is its own and stays.
// Every write into the file asks first: each checkpoint, the close's, a
// commit that starts the log over, a flush of the log, damage SQLite
// reports, and /health; so does each commit whose seal was gone, or after
// another program's checkpoint, before it writes. A look that cannot
// decide refuses nothing: the next write asks again, and until one decides
// nothing is copied into the file.
//
// Locks: the judgement runs on any thread (the writer before and after its
// commits, the log flusher, the checkpointer, a caller of WriteRefusal).
// know_mu guards what is known of the files; mu the refusal once found.
// A look that finds a file no longer the database's own takes wmu (writes
// wait) before know_mu, looks once more, and hands the lock to the act.
// Where held together the order is wmu, know_mu, then the seal's own lock
// (db_vfs.h), then mu; none of them is taken with Impl::mu, pool_mu or
// ckpt_mu held.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/db.h"
#include "platform/db_dropped.h"
#include "platform/db_format.h"
#include "platform/db_refusal.h"
#include "platform/db_vfs.h"
#include "platform/error.h"
#include "platform/log.h"

namespace tolvex::db {

namespace internal {

// How the file open as `fd` is no longer the file at `name` ("was
// replaced by another file", "was deleted"), or null while it is (or
// cannot be told). A stat of the name and of the open file.
const char* NotAtItsName(int fd, const std::string& name);
// Whether the files open as `a` and `b` are one file (true when it cannot
// be told).
bool OneFile(int a, int b);

// The marks beside a database file (db_marks.cpp). Each of the first three
// says that the file at the log's name is not the log of the file at the
// database's name, and why: the log was lost (deleted or replaced; what it
// held was copied into the file), rewritten in place by another program
// (what it held is gone), or the database file was replaced (the log holds
// pages of the file the server had open). The last asks the next open for
// a check of the whole file.
enum class Mark { kLogLost, kLogRewritten, kFileReplaced, kCheckWanted };
// The name SQLite opens the database `path` by: absolute, every link on its
// way followed (its log, its shared index and the marks lie beside that
// file, not beside a link to it). `path` itself where it cannot be told.
std::string FileOpenedAs(const std::string& path);
// The mark of `kind` beside the database file `db_file` (as SQLite opens it).
std::string MarkPath(const std::string& db_file, Mark mark);
// What a mark says, beginning with `why` (its first line): whether part of
// the log was in the file at the name already (a replaced file), and how
// many commits a caller waited for were lost (a rewritten log).
struct MarkText {
  std::string why;
  std::optional<uint64_t> answered;
  bool log_in_file = false;
  std::string old_case;  // marks of older servers said their case on a line
};
std::string MarkContent(const MarkText& m, Mark kind);
// Writes a mark file whole: under a name of its own, flushed, renamed to
// its name, and the folder flushed. 0, or the error number.
int WriteMarkFile(const std::string& mark, const std::string& text);
// Leaves the mark that asks the next open to check `db_file` whole, saying
// `why`. 0, or the error number.
int WantWholeCheck(const std::string& db_file, const std::string& why);
// "the 3 commit(s)", or "the commits (number unknown)" when their number
// could not be told.
std::string CommitsText(std::optional<uint64_t> n);
// Flushes the folder that holds `file` (a rename or removal in it is then
// on disk). 0, or the error number.
int SyncFolderOf(const std::string& file);
// Sets the file at the log's name of the database `path` aside when a mark
// says it is not the log of the file at the database's name, unless the
// file needs it. `when`: "the start" or "the stop", for the log line;
// `log_in_file`: the close found that a checkpoint of another program wrote
// that log's frames into the file at the name after it was found replaced.
Error SettleForeignLog(const std::string& path, const char* when, bool log_in_file = false);

}  // namespace internal

struct Database::Impl::Guard {
  explicit Guard(Impl& owner);
  Impl& db;

  // How deep a look goes. Every look checks that the log and the file are
  // still the files at their names (a stat of each) and reads the file's
  // seal; deeper ones look at the log too:
  enum class Depth {
    kNamesAndSeal,  // nothing more: two stats and one read of the seal
    kLogEnds,       // and the log's header and its last frame
    kNewFrames,     // and every frame of the log not read back yet in its
                    // generation, with the last one read before
    kEveryFrame,    // and every frame of the log
  };
  // Whether the log and the file are still the database's own; the refusal
  // (found now or before) when not. Takes wmu when it refuses: never called
  // with Impl::mu, pool_mu or ckpt_mu held (db_judgement.cpp).
  Error Judge(Depth depth);
  bool active() const { return refused.load(std::memory_order_seq_cst); }
  Error error();

  // As the database goes (db_guard.cpp): at the open; before a batch's
  // transaction (a new seal; a file without it, or another program's
  // checkpoint since the last look, judged first); as the batch begins,
  // under SQLite's write lock (a commit that will start the log over asks
  // the judgement first, while the old log still holds its copies); after
  // each commit of the writer (under wmu; `answered`: a caller waits for
  // it). The refusal, if one is found.
  void Start();
  Error BeforeBatch();
  Error BeforeCommit();
  void AfterCommit(bool answered);
  // Around this process's writes into the file (its checkpoints): a new
  // seal before and after, so that a copy of the file taken before or while
  // they wrote never passes for the file after. BeginOwnCopy: false when
  // nothing is to be written (the file no longer held the seal and the
  // judgement did not give it back, or writes are refused); EndOwnCopy with
  // how many frames of the log the checkpoint left copied (-1: not known).
  bool BeginOwnCopy();
  void EndOwnCopy(int copied);
  // SQLite reported the file damaged on one of the connections.
  void NoteDamage(const std::string& what);
  // A read or checkpoint connection just opened by the database's name,
  // none of its files read yet: the refusal when its file is not the
  // writer's (the file at the name was replaced).
  Error ForeignConnection(sqlite3* conn);
  // Whether a connection of the checkpointer reads the writer's own log
  // (it opens the log by its name when it first reads; one opened after
  // the log was replaced reads the other file). `read` makes it read.
  bool ReadsOwnLog(sqlite3* conn, const std::function<void()>& read);

  // For the close (db_refusal.cpp): whether the file at the database's name
  // needs the log at its name (a checkpoint of another program wrote that
  // log's frames into it after it was found replaced); whether the close
  // must make no checkpoint (writes are refused, or a look could not
  // decide).
  bool LogNeededByFile();
  // Says the lines of what another program did that were counted since
  // their last line, with their number (at the close).
  void SayCounted() { outside_copied.SayDue(SaidByCause::Clock::now(), true); }
  bool KeepFileAsIs() const { return active() || undecided.load(std::memory_order_acquire); }

  std::atomic<uint64_t> taken_as_found{0};  // Database::Stats
  std::atomic<uint64_t> frames_read{0};     // Database::Stats: log frames read back
  std::atomic<uint64_t> log_reads{0};       // Database::Stats: reads of the log made for that

 private:
  // Pages fingerprinted and compared each time, and the most kept.
  static constexpr size_t kPrintsTaken = 64;
  static constexpr size_t kPrintsKept = 256;
  // Frames read back in one call (headers and pages: about 264 KiB).
  static constexpr uint32_t kRunFrames = 64;
  // Looks at a file whose pages change while they are read (another
  // program's checkpoint under way) before the look gives up for now.
  static constexpr int kLooks = 3;

  // ---- What is known of the log and the file (db_known.cpp)

  // A fingerprint of a page the file holds.
  struct Print {
    uint32_t page = 0;
    uint64_t image = 0;  // what the file held there (format::PageImage)
    // Frames of the log followed when it was taken: a later copy of the
    // page in the log that a checkpoint reached may have changed it.
    uint32_t since = 0;
  };
  // A copy of the first page in the log.
  struct FirstCopy {
    uint32_t frame = 0;
    uint64_t image = 0;
  };
  // The last frame of a commit, and the image of its page.
  struct CommitEnd {
    uint32_t frame = 0;
    uint32_t page = 0;
    uint64_t image = 0;
  };
  // What is known of the log generation followed and of the file, kept as
  // the database goes (under know_mu).
  struct Known {
    bool ok = false;  // taken from the file at least once (Baseline)
    // The log generation's salts (SQLite adds one to the first at each
    // start-over, or draws both afresh when a connection that never
    // started one writes into an empty log).
    unsigned char salt[format::kSaltBytes] = {};
    std::vector<uint32_t> pages;                        // the page of each frame followed, from frame 1
    std::unordered_map<uint32_t, uint32_t> last_frame;  // each page's last frame followed
    uint32_t change = 0;             // the index's change counter as last followed (one more a commit)
    uint32_t copied = 0;             // frames copied into the file, as last looked at
    uint32_t attempted = 0;          // frames a checkpoint was last seen to have begun copying
    uint32_t verified = 0;           // frames read back and found of the log's salts
    uint32_t size = 0;               // the database's size in pages after the last commit followed (0: not known)
    std::vector<FirstCopy> firsts;   // each copy of the first page in the log
    std::vector<CommitEnd> commits;  // each commit's last frame
    std::vector<uint32_t> answered;  // the last frame of each commit a caller was answered for, not yet copied
    // Images the first page may hold from before this log (the seal left
    // out): the file's own when what is known was taken, and after each
    // start-over the last copy of it that the old log held.
    std::vector<uint64_t> earlier_firsts;
    std::vector<Print> prints;  // fingerprints of pages the file holds
    uint32_t frames() const { return static_cast<uint32_t>(pages.size()); }
  };
  // Frames of the log read back, for following and for judging.
  struct Frame {
    uint32_t page = 0;
    bool commit = false;
    uint32_t size = 0;              // a commit's: the database's size in pages after it
    std::optional<uint64_t> image;  // a copy of the first page, or the last frame asked for
  };

  // ---- The question (db_judgement.cpp)

  // What a look found: nothing to act on, that it cannot tell yet, that
  // the file is the database's own after another program's checkpoint or
  // though nothing is known against it any more, or one of the causes
  // (with how the file or the log is not its own).
  struct Finding {
    enum class Cause {
      kNone,              // the files are the database's own
      kUndecided,         // the pages changed while they were read
      kOthersCheckpoint,  // another program's checkpoint wrote the file: `followed` is what is known now
      kUntold,            // another program's commits went unseen: the file is taken as found at `index`
      kLogLost,
      kLogRewritten,
      kFileReplaced,
      kFileUnreadable,
    };
    Cause cause = Cause::kNone;
    std::string how;
    int error = 0;                  // kFileUnreadable: the read's error number
    bool log_copy_in_file = false;  // kFileReplaced: its first page is a copy the log holds
    Known followed;                 // kOthersCheckpoint
    vfs::LogIndex index;            // kUntold
    uint64_t unchecked = 0;         // kUntold: commits answered since the last checkpoint
    // Held from the look to the act: know_mu where the file is taken as
    // the database's own (what is known must not move in between), wmu
    // for a cause.
    std::unique_lock<std::mutex> knowing;
    std::unique_lock<std::recursive_mutex> writes;
  };
  Finding Look(Depth depth);
  Finding LookOnce(Depth depth);
  Finding LookAtFile();
  std::string LogRewritten(Known& k, Depth depth);
  Finding Evidence();
  uint32_t Differs(const Known& k, const vfs::LogIndex& index);

  enum class Followed { kYes, kUntold, kNotLog };
  Followed Follow(Known& k, const vfs::LogIndex& index, const std::vector<vfs::Appended>* own, uint32_t own_after);
  static void Append(Known& into, const std::vector<Frame>& frames, uint32_t first_frame);
  bool Baseline(const vfs::LogIndex& index);
  bool ReadFrames(const vfs::LogIndex& index, uint32_t from, uint32_t to, std::vector<Frame>* out,
                  std::string* why = nullptr);
  bool FramesHold(const vfs::LogIndex& index, uint32_t from, uint32_t to, std::string* why);
  // Whether the log's header carries `salt`: kShort where it is shorter
  // than its header (one read of SQLite's own descriptor of the log).
  enum class Header { kSame, kOther, kShort };
  Header LogHeader(const unsigned char* salt);
  bool OthersCopiedIn(const vfs::LogIndex& index) const;
  static void LeftTheDatabase(Known& k, uint32_t pages);
  bool StableIndex(vfs::LogIndex* out);
  static bool SameIndex(const vfs::LogIndex& a, const vfs::LogIndex& b);
  // The last frame of `page` followed in `k` (0: none).
  static uint32_t LastFrame(const Known& k, uint32_t page);
  bool ReadPage(uint32_t page, std::string* out);

  std::mutex know_mu;
  Known known;
  std::vector<char> run_;  // frames read back (ReadFrames)
  // The log as a batch began (BeforeCommit; the writer's, under wmu).
  uint32_t began_frames = 0;
  unsigned char began_salt[format::kSaltBytes] = {};
  std::atomic<int> own_copying{0};
  std::atomic<bool> undecided{false};
  SaidByCause outside_copied{"Database", "ℹ️ "};

  // ---- The acts (db_refusal.cpp)

  // Acts on `found` (a cause, wmu held): the refusal it records, or none.
  Error Refuse(Finding found);
  // Acts on `found`, a file found the database's own (know_mu held): its
  // seal written back, what is known taken up, said in one line. False
  // when that could not be done (the next write asks again).
  bool TakeAsItsOwn(Finding found);
  Error RefuseLogLost(const std::string& how);
  Error RefuseLogRewritten(const std::string& how);
  Error RefuseFileReplaced(const std::string& how, bool log_copy_in_file);
  Error RefuseForDamage(const std::string& found, const Error& cause, const std::string& message);
  std::string SecureLostLog();
  std::string MarkLogForeign(const std::string& why, internal::Mark kind, bool log_in_file = false,
                             std::optional<uint64_t> answered = std::nullopt);
  std::optional<uint64_t> AnsweredNotCopied();
  void Record(Error e);
  void WaitForOwnCopy();

  std::atomic<bool> refused{false};
  std::mutex mu;  // err and the state at the refusal
  Error err;
  // When the file was found replaced: the log's salts and how much of it
  // was copied into the file then (once this process's own copy under way
  // had ended), and whether the file held a copy of the log's first page
  // already.
  unsigned char salt_at[format::kSaltBytes] = {};
  uint32_t copied_at = 0;
  bool log_in_file_at = false;
};

}  // namespace tolvex::db
