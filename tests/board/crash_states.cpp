// crash_states: every state a power cut can leave of the emulated board's
// disks during one recorded reset, built from the recording (a program of
// this machine, for the board's tests; board_run.sh builds and runs it):
//
//   crash_states entries LOG            the log's entries, one a line
//   crash_states replay LOG IMAGE       applies the log's writes to IMAGE
//   crash_states build REC [TORN]       the states of REC's reset: their
//                                       table (REC/states) and the
//                                       checker's disk (REC/states.img);
//                                       TORN: how many of the flash's
//                                       writes get torn states, all (the
//                                       default) or that many, chosen by a
//                                       fixed seed
//   crash_states image REC N DIR        state N's disks, DIR/flash.img and
//                                       DIR/card.img
//
// LOG is in the dm-log-writes format (the kernel's device-mapper
// log-writes documentation), as QEMU's blklogwrites driver writes it: a
// superblock in the first sector (magic, version 1, the entries counted at
// the last flush, the sector size), then each write as an entry sector
// (offset and length in sectors, flags) followed by the data written; a
// flush or a discard carries no data.
//
// A recording REC holds start.img (the board's disks side by side before
// the boot), write.log (every write to them, in the order they were done),
// trace.log (QEMU's trace of the requests: when each was handed to the
// disk, when it was done) and layout (each disk's name, offset and size in
// start.img). The board marks the moment the reset begins by a write to its
// marker disk: the states are those of the writes after it.
//
// A state is what the disks hold after a power cut:
//   prefix    the first K writes of the reset, in the log's order
//   inflight  the writes done when the power went, and any mix of those
//             then in flight (handed to the disk, not yet done)
//   torn      the first K writes and a flash write interrupted: the first
//             half of what it changes (its bytes in address order), the
//             second half, or a random part of its bits
// States that leave the flash and the card the same as an earlier one are
// checked once.

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
constexpr std::size_t kNone = SIZE_MAX;

[[noreturn]] __attribute__((format(printf, 1, 2))) void Die(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fputs("crash_states: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  std::exit(2);
}

Bytes ReadFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) Die("%s: cannot open: %s", path.c_str(), std::strerror(errno));
  Bytes bytes;
  unsigned char block[65536];
  std::size_t got = 0;
  while ((got = std::fread(block, 1, sizeof block, file)) > 0)
    bytes.insert(bytes.end(), block, block + got);
  if (std::ferror(file) != 0) Die("%s: cannot read", path.c_str());
  std::fclose(file);
  return bytes;
}

void WriteFile(const std::string& path, const unsigned char* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    Die("%s: cannot write", path.c_str());
  }
}

std::uint64_t Little(const unsigned char* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = value << 8 | p[i];
  return value;
}

// --- the log ----------------------------------------------------------------

constexpr std::uint64_t kLogMagic = 0x6a736677736872;
constexpr std::uint64_t kFlush = 1, kFua = 2, kDiscard = 4;
constexpr std::size_t kEntryHeader = 32;

struct Entry {
  std::uint64_t offset = 0, bytes = 0, flags = 0;
  std::size_t data = 0;  // where the written bytes are in the log
  bool IsWrite() const { return (flags & (kFlush | kDiscard)) == 0 && bytes > 0; }
};

struct Log {
  std::uint64_t sector_size = 0, counted = 0;
  std::vector<Entry> entries;
  Bytes file;
  const unsigned char* Data(const Entry& entry) const { return file.data() + entry.data; }
};

Log ReadLog(const std::string& path) {
  Log log;
  log.file = ReadFile(path);
  const Bytes& file = log.file;
  if (file.size() < 28) Die("%s: no superblock", path.c_str());
  if (Little(&file[0], 8) != kLogMagic) Die("%s: not a write log (magic)", path.c_str());
  if (Little(&file[8], 8) != 1)
    Die("%s: log version %" PRIu64 ", not 1", path.c_str(), Little(&file[8], 8));
  log.counted = Little(&file[16], 8);
  log.sector_size = Little(&file[24], 4);
  const std::uint64_t size = log.sector_size;
  if (size < 512 || (size & (size - 1)) != 0) Die("%s: sector size %" PRIu64, path.c_str(), size);
  std::size_t at = size;
  while (at < file.size()) {
    const std::size_t number = log.entries.size();
    if (file.size() - at < size) Die("%s: entry %zu is cut short", path.c_str(), number);
    Entry entry;
    const std::uint64_t sector = Little(&file[at], 8), sectors = Little(&file[at + 8], 8);
    entry.flags = Little(&file[at + 16], 8);
    if ((entry.flags & ~(kFlush | kFua | kDiscard)) != 0 || Little(&file[at + 24], 8) != 0) {
      Die("%s: entry %zu: flags %#" PRIx64 " (marks and other flags are not written by QEMU)",
          path.c_str(), number, entry.flags);
    }
    if (sectors > (std::uint64_t{1} << 32) || sector > (std::uint64_t{1} << 48)) {
      Die("%s: entry %zu: sector %" PRIu64 ", %" PRIu64 " sectors", path.c_str(), number, sector,
          sectors);
    }
    entry.offset = sector * size;
    entry.bytes = sectors * size;
    entry.data = at + size;
    const std::uint64_t data = (entry.flags & kDiscard) != 0 ? 0 : entry.bytes;
    if (file.size() - entry.data < data)
      Die("%s: entry %zu: its data is cut short", path.c_str(), number);
    log.entries.push_back(entry);
    at = entry.data + data;
  }
  if (log.counted > log.entries.size()) {
    Die("%s: the superblock counts %" PRIu64 " entries, the log holds %zu", path.c_str(),
        log.counted, log.entries.size());
  }
  return log;
}

int ListEntries(const std::string& path) {
  const Log log = ReadLog(path);
  std::printf("sector size %" PRIu64 ", %zu entries, %" PRIu64 " at the last flush\n",
              log.sector_size, log.entries.size(), log.counted);
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    const Entry& entry = log.entries[i];
    if ((entry.flags & kFlush) != 0) {
      std::printf("%zu flush\n", i);
    } else {
      std::printf("%zu %s %" PRIu64 " %" PRIu64 "%s\n", i,
                  (entry.flags & kDiscard) != 0 ? "discard" : "write", entry.offset, entry.bytes,
                  (entry.flags & kFua) != 0 ? " fua" : "");
    }
  }
  return 0;
}

void Apply(const Log& log, const Entry& entry, Bytes& image) {
  if (!entry.IsWrite()) return;  // QEMU ignores the board's discards (discard=ignore)
  if (entry.offset + entry.bytes > image.size()) {
    Die("a write at %" PRIu64 " of %" PRIu64 " bytes is past the image's end", entry.offset,
        entry.bytes);
  }
  std::memcpy(image.data() + entry.offset, log.Data(entry), entry.bytes);
}

int Replay(const std::string& log_path, const std::string& image_path) {
  const Log log = ReadLog(log_path);
  Bytes image = ReadFile(image_path);
  for (const Entry& entry : log.entries) Apply(log, entry, image);
  WriteFile(image_path, image.data(), image.size());
  return 0;
}

// --- the recording: its disks and the trace of its requests -------------------

struct Disk {
  std::string name;
  std::uint64_t offset = 0, size = 0;
  bool Holds(std::uint64_t at, std::uint64_t bytes) const {
    return at >= offset && at + bytes <= offset + size;
  }
};

std::vector<Disk> ReadLayout(const std::string& path) {
  std::vector<Disk> disks;
  const Bytes text = ReadFile(path);
  std::string line;
  for (const unsigned char c : text) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    char name[32];
    Disk disk;
    if (std::sscanf(line.c_str(), "%31s %" SCNu64 " %" SCNu64, name, &disk.offset, &disk.size) !=
        3) {
      Die("%s: '%s' is not NAME OFFSET SIZE", path.c_str(), line.c_str());
    }
    disk.name = name;
    disks.push_back(disk);
    line.clear();
  }
  return disks;
}

// One write request as the trace shows it: handed to the disk at event
// `submitted`, done at event `completed`.
struct Request {
  std::string device;
  std::uint64_t sector = 0, sectors = 0;
  std::size_t submitted = 0, completed = kNone, entry = kNone;
  std::uint64_t offset = 0;  // in the disks side by side, once its disk is known
};

// The trace's write requests, from QEMU's virtio_blk_handle_write and
// virtio_blk_rw_complete events (the latter ends reads too: those are
// not looked at).
std::vector<Request> ReadTrace(const std::string& path) {
  std::vector<Request> requests;
  std::map<std::string, std::size_t> open;  // "device request" -> its index
  const Bytes text = ReadFile(path);
  std::size_t event = 0;
  std::string line;
  for (const unsigned char c : text) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    char device[64], request[64];
    Request write;
    if (const auto at = line.find("virtio_blk_handle_write "); at != std::string::npos) {
      if (std::sscanf(line.c_str() + at,
                      "virtio_blk_handle_write vdev %63s req %63s sector %" SCNu64
                      " nsectors %" SCNu64,
                      device, request, &write.sector, &write.sectors) != 4) {
        Die("%s: cannot read '%s'", path.c_str(), line.c_str());
      }
      write.device = device;
      write.submitted = event++;
      const std::string key = write.device + ' ' + request;
      if (open.count(key) != 0) Die("%s: request %s handed over twice", path.c_str(), key.c_str());
      open[key] = requests.size();
      requests.push_back(write);
    } else if (const auto done = line.find("virtio_blk_rw_complete "); done != std::string::npos) {
      if (std::sscanf(line.c_str() + done, "virtio_blk_rw_complete vdev %63s req %63s", device,
                      request) != 2) {
        Die("%s: cannot read '%s'", path.c_str(), line.c_str());
      }
      const auto found = open.find(std::string(device) + ' ' + request);
      if (found != open.end()) {
        requests[found->second].completed = event++;
        open.erase(found);
      }
    }
    line.clear();
  }
  if (!open.empty()) Die("%s: %zu writes never done", path.c_str(), open.size());
  return requests;
}

// Which disk each of the trace's devices is, and which of the log's entries
// each request wrote (the same place, in the order they were handed over).
void MatchTrace(const Log& log, const std::vector<Disk>& disks, std::vector<Request>& requests) {
  // A device is the disk whose writes in the log are its requests, all of
  // them and no more.
  using Place = std::pair<std::uint64_t, std::uint64_t>;
  std::map<std::string, std::vector<std::size_t>> devices;
  for (std::size_t i = 0; i < requests.size(); ++i) devices[requests[i].device].push_back(i);
  for (const auto& [device, indices] : devices) {
    const Disk* found = nullptr;
    std::size_t matches = 0;
    for (const Disk& disk : disks) {
      std::vector<Place> logged, asked;
      for (const Entry& entry : log.entries) {
        if (entry.IsWrite() && disk.Holds(entry.offset, entry.bytes))
          logged.push_back({entry.offset, entry.bytes});
      }
      for (const std::size_t i : indices) {
        asked.push_back({disk.offset + requests[i].sector * 512, requests[i].sectors * 512});
      }
      std::sort(logged.begin(), logged.end());
      std::sort(asked.begin(), asked.end());
      if (logged == asked) {
        found = &disk;
        ++matches;
      }
    }
    if (matches != 1)
      Die("the trace's device %s is %zu of the log's disks", device.c_str(), matches);
    for (const std::size_t i : indices)
      requests[i].offset = found->offset + requests[i].sector * 512;
  }
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::size_t>> waiting;
  for (std::size_t i = 0; i < requests.size(); ++i)
    waiting[{requests[i].offset, requests[i].sectors * 512}].push_back(i);
  for (auto& [place, queue] : waiting) std::reverse(queue.begin(), queue.end());
  for (std::size_t e = 0; e < log.entries.size(); ++e) {
    const Entry& entry = log.entries[e];
    if (!entry.IsWrite()) continue;
    auto& queue = waiting[{entry.offset, entry.bytes}];
    if (queue.empty()) Die("log entry %zu: no such write in the trace", e);
    Request& request = requests[queue.back()];
    queue.pop_back();
    if (!queue.empty() && requests[queue.back()].submitted < request.completed) {
      Die("log entry %zu: two writes of the same place in flight together", e);
    }
    request.entry = e;
  }
  for (const Request& request : requests) {
    if (request.entry == kNone)
      Die("a write at %" PRIu64 " in the trace is not in the log", request.offset);
  }
}

// --- the states -------------------------------------------------------------

enum class Kind { kPrefix, kInflight, kTorn };
enum class Tear { kWhole, kFirst, kSecond, kRandom };
constexpr const char* kKindNames[] = {"prefix", "inflight", "torn"};
constexpr const char* kTearNames[] = {"-", "first", "second", "random"};
// A few torn states of a busy flash are enough; which are checked is fixed.
constexpr std::uint64_t kSeed = 20240530;

struct State {
  Kind kind = Kind::kPrefix;
  std::size_t prefix = 0;            // the first `prefix` writes of the reset, but
  std::vector<std::size_t> missing;  // these (log entries), and
  std::vector<std::size_t> extra;    // these besides
  std::size_t torn = kNone;          // a torn write (log entry) after them
  Tear tear = Tear::kWhole;
  std::string mark;  // the board's last mark by then
};

// The reset's writes to the flash and the card, the sectors they touch, and
// the disks before the reset: what the states are made of.
struct Recording {
  Log log;
  std::vector<Disk> disks;
  std::vector<Request> requests;
  Bytes start;                                            // the disks at the reset's beginning
  std::size_t begins = 0;                                 // the log entry that marks it
  std::vector<std::size_t> writes;                        // the reset's writes to flash and card
  std::unordered_map<std::size_t, std::size_t> position;  // entry -> its place in writes
  std::vector<std::size_t> marks;                         // the marker's writes, in order
  const Disk* Find(const std::string& name) const {
    for (const Disk& disk : disks) {
      if (disk.name == name) return &disk;
    }
    Die("the layout has no disk %s", name.c_str());
  }
};

std::string MarkText(const Recording& rec, std::size_t entry) {
  const Entry& write = rec.log.entries[entry];
  std::string text;
  for (std::uint64_t i = 0; i < write.bytes; ++i) {
    const unsigned char c = rec.log.Data(write)[i];
    if (c == '\n' || c == '\0') break;
    text += static_cast<char>(c);
  }
  return text;
}

Recording ReadRecording(const std::string& dir) {
  Recording rec;
  rec.log = ReadLog(dir + "/write.log");
  rec.disks = ReadLayout(dir + "/layout");
  rec.requests = ReadTrace(dir + "/trace.log");
  MatchTrace(rec.log, rec.disks, rec.requests);
  rec.start = ReadFile(dir + "/start.img");
  const Disk* marker = rec.Find("marker");
  rec.begins = kNone;
  for (std::size_t e = 0; e < rec.log.entries.size(); ++e) {
    const Entry& entry = rec.log.entries[e];
    if (!entry.IsWrite()) continue;
    if (marker->Holds(entry.offset, entry.bytes)) {
      if (rec.begins == kNone && MarkText(rec, e) == "reset begins") rec.begins = e;
      if (rec.begins != kNone) rec.marks.push_back(e);
    } else if (rec.begins != kNone) {
      rec.position[e] = rec.writes.size();
      rec.writes.push_back(e);
    }
    if (rec.begins == kNone || e == rec.begins) Apply(rec.log, entry, rec.start);
  }
  if (rec.begins == kNone)
    Die("%s: the reset never began (no mark 'reset begins' on the marker disk)", dir.c_str());
  return rec;
}

// The log entries a state applies, in the log's order (torn write apart).
std::vector<std::size_t> Applied(const Recording& rec, const State& state) {
  std::vector<std::size_t> applied;
  for (std::size_t i = 0; i < state.prefix; ++i) {
    const std::size_t e = rec.writes[i];
    if (!std::binary_search(state.missing.begin(), state.missing.end(), e)) applied.push_back(e);
  }
  applied.insert(applied.end(), state.extra.begin(), state.extra.end());
  std::sort(applied.begin(), applied.end());
  return applied;
}

// A state from the set of entries it applies: the longest prefix of the
// reset's writes it holds, what it lacks of the writes up to its last, and
// what it holds besides.
State FromSet(const Recording& rec, Kind kind, const std::vector<std::size_t>& applied) {
  State state;
  state.kind = kind;
  std::set<std::size_t> in(applied.begin(), applied.end());
  while (state.prefix < rec.writes.size() && in.count(rec.writes[state.prefix]) != 0)
    ++state.prefix;
  std::size_t last = state.prefix;
  for (std::size_t i = state.prefix; i < rec.writes.size(); ++i) {
    if (in.count(rec.writes[i]) != 0) last = i + 1;
  }
  // Written as the shorter of: a prefix with entries missing, or one with extras.
  std::vector<std::size_t> missing, extra;
  for (std::size_t i = state.prefix; i < last; ++i) {
    (in.count(rec.writes[i]) != 0 ? extra : missing).push_back(rec.writes[i]);
  }
  if (missing.size() < extra.size()) {
    state.prefix = last;
    state.missing = missing;
  } else {
    state.extra = extra;
  }
  return state;
}

void TearInto(const Recording& rec, std::size_t entry, Tear tear, unsigned char* place) {
  const Entry& write = rec.log.entries[entry];
  const unsigned char* after = rec.log.Data(write);
  std::vector<std::size_t> changed;
  for (std::uint64_t i = 0; i < write.bytes; ++i) {
    if (place[i] != after[i]) changed.push_back(i);
  }
  const std::size_t half = (changed.size() + 1) / 2;
  std::mt19937_64 random(kSeed ^ (entry * 0x9e3779b97f4a7c15ULL));
  for (std::size_t n = 0; n < changed.size(); ++n) {
    const std::size_t i = changed[n];
    if (tear == Tear::kFirst && n < half) place[i] = after[i];
    if (tear == Tear::kSecond && n >= half) place[i] = after[i];
    if (tear == Tear::kRandom)
      place[i] ^= static_cast<unsigned char>((place[i] ^ after[i]) & random());
  }
}

// The sectors the reset's writes touch, each given a slot in a compact
// image of just those: a state differs from the start nowhere else.
struct Touched {
  std::vector<std::uint64_t> sectors;  // sorted, each 512 bytes
  std::size_t Slot(std::uint64_t sector) const {
    return static_cast<std::size_t>(std::lower_bound(sectors.begin(), sectors.end(), sector) -
                                    sectors.begin());
  }
};

Touched FindTouched(const Recording& rec) {
  std::set<std::uint64_t> sectors;
  for (const std::size_t e : rec.writes) {
    const Entry& entry = rec.log.entries[e];
    for (std::uint64_t s = entry.offset / 512; s < (entry.offset + entry.bytes) / 512; ++s)
      sectors.insert(s);
  }
  return Touched{{sectors.begin(), sectors.end()}};
}

// The state's bytes in the touched sectors.
Bytes Compact(const Recording& rec, const Touched& touched, const State& state) {
  Bytes bytes(touched.sectors.size() * 512);
  for (std::size_t slot = 0; slot < touched.sectors.size(); ++slot) {
    std::memcpy(&bytes[slot * 512], &rec.start[touched.sectors[slot] * 512], 512);
  }
  auto place = [&](std::size_t e) {
    return &bytes[touched.Slot(rec.log.entries[e].offset / 512) * 512];
  };
  for (const std::size_t e : Applied(rec, state)) {
    std::memcpy(place(e), rec.log.Data(rec.log.entries[e]), rec.log.entries[e].bytes);
  }
  if (state.torn != kNone) TearInto(rec, state.torn, state.tear, place(state.torn));
  return bytes;
}

// The whole disks of a state.
Bytes Whole(const Recording& rec, const State& state) {
  Bytes image = rec.start;
  for (const std::size_t e : Applied(rec, state)) Apply(rec.log, rec.log.entries[e], image);
  if (state.torn != kNone)
    TearInto(rec, state.torn, state.tear, &image[rec.log.entries[state.torn].offset]);
  return image;
}

// Every mix of the writes in flight at each moment of the reset, with the
// writes done by then: the moments are those between two of the trace's
// events after the reset began.
void AddInflight(const Recording& rec, std::set<std::vector<std::size_t>>& sets) {
  struct Event {
    std::size_t at, entry;
    bool done;
  };
  std::vector<Event> events;
  std::size_t begun = 0;
  for (const Request& request : rec.requests) {
    if (request.entry == rec.begins) begun = request.completed;
    if (rec.position.count(request.entry) == 0) continue;
    events.push_back({request.submitted, request.entry, false});
    events.push_back({request.completed, request.entry, true});
  }
  std::sort(events.begin(), events.end(),
            [](const Event& a, const Event& b) { return a.at < b.at; });
  std::set<std::size_t> done, flying;
  auto add_mixes = [&] {
    if (flying.empty()) return;
    const std::vector<std::size_t> in_flight(flying.begin(), flying.end());
    if (in_flight.size() > 16)
      Die("%zu writes in flight together: too many mixes to check", in_flight.size());
    for (std::uint64_t mix = 0; mix < (std::uint64_t{1} << in_flight.size()); ++mix) {
      std::vector<std::size_t> set(done.begin(), done.end());
      for (std::size_t i = 0; i < in_flight.size(); ++i) {
        if ((mix >> i & 1) != 0) set.push_back(in_flight[i]);
      }
      std::sort(set.begin(), set.end());
      sets.insert(set);
    }
  };
  for (const Event& event : events) {
    if (event.at > begun) add_mixes();
    if (event.done) {
      flying.erase(event.entry);
      done.insert(event.entry);
    } else {
      flying.insert(event.entry);
    }
  }
}

// Entries of the flash's writes that get torn states: all of them, or
// `limit` chosen by the fixed seed.
std::vector<std::size_t> TornWrites(const Recording& rec, std::size_t limit) {
  const Disk* flash = rec.Find("flash");
  std::vector<std::size_t> writes;
  for (const std::size_t e : rec.writes) {
    if (flash->Holds(rec.log.entries[e].offset, rec.log.entries[e].bytes)) writes.push_back(e);
  }
  if (writes.size() <= limit) return writes;
  std::mt19937_64 random(kSeed);
  std::shuffle(writes.begin(), writes.end(), random);
  writes.resize(limit);
  std::sort(writes.begin(), writes.end());
  return writes;
}

std::string LastMark(const Recording& rec, const State& state) {
  std::size_t last = rec.begins;
  const std::vector<std::size_t> applied = Applied(rec, state);
  const std::size_t upto = applied.empty() ? rec.begins : applied.back();
  const std::size_t end = state.torn != kNone ? std::max(upto, state.torn) : upto;
  for (const std::size_t m : rec.marks) {
    if (m < end) last = m;
  }
  return MarkText(rec, last);
}

// Every state, in the order the checker takes them (by how much of the
// reset they hold), each once.
struct Built {
  std::vector<State> states;
  std::size_t same = 0;  // left out: the same disks as an earlier state
};

Built BuildStates(const Recording& rec, const Touched& touched, std::size_t torn_limit) {
  std::vector<State> all;
  for (std::size_t k = 0; k <= rec.writes.size(); ++k) {
    State state;
    state.prefix = k;
    all.push_back(state);
  }
  std::set<std::vector<std::size_t>> sets;
  AddInflight(rec, sets);
  for (const auto& set : sets) all.push_back(FromSet(rec, Kind::kInflight, set));
  for (const std::size_t e : TornWrites(rec, torn_limit)) {
    for (const Tear tear : {Tear::kFirst, Tear::kSecond, Tear::kRandom}) {
      State state;
      state.kind = Kind::kTorn;
      state.prefix = rec.position.at(e);
      state.torn = e;
      state.tear = tear;
      all.push_back(state);
    }
  }
  // By the number of writes held whole: the whole reset comes last.
  auto rank = [](const State& s) {
    return std::make_tuple(s.prefix - s.missing.size() + s.extra.size(), static_cast<int>(s.kind),
                           s.extra, s.missing, s.torn, static_cast<int>(s.tear));
  };
  std::stable_sort(all.begin(), all.end(),
                   [&](const State& a, const State& b) { return rank(a) < rank(b); });
  // Only the digests of the states kept are; two with the same digest are
  // compared byte for byte.
  Built built;
  std::unordered_map<std::size_t, std::vector<std::size_t>> kept;
  for (State& state : all) {
    const Bytes bytes = Compact(rec, touched, state);
    const std::size_t digest = std::hash<std::string_view>{}(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    auto& same_digest = kept[digest];
    if (std::any_of(same_digest.begin(), same_digest.end(), [&](std::size_t n) {
          return Compact(rec, touched, built.states[n]) == bytes;
        })) {
      ++built.same;
      continue;
    }
    same_digest.push_back(built.states.size());
    state.mark = LastMark(rec, state);
    built.states.push_back(state);
  }
  return built;
}

// The table names the reset's writes by their number, 1 for its first.
std::string List(const Recording& rec, const std::vector<std::size_t>& entries) {
  if (entries.empty()) return "-";
  std::string text;
  for (const std::size_t e : entries)
    text += (text.empty() ? "" : ",") + std::to_string(rec.position.at(e) + 1);
  return text;
}

std::size_t EntryOfWrite(const Recording& rec, std::size_t number) {
  if (number == 0 || number > rec.writes.size()) Die("the reset has no write %zu", number);
  return rec.writes[number - 1];
}

std::vector<std::size_t> ParseList(const Recording& rec, const std::string& text) {
  std::vector<std::size_t> entries;
  if (text == "-") return entries;
  std::size_t at = 0;
  while (at != std::string::npos) {
    entries.push_back(EntryOfWrite(rec, std::stoul(text.substr(at))));
    at = text.find(',', at);
    if (at != std::string::npos) ++at;
  }
  return entries;
}

// The table of states, one a line: NUMBER KIND PREFIX MISSING EXTRA TORN
// MARK: the reset's first PREFIX writes but those in MISSING, and those in
// EXTRA besides (lists of write numbers, or -), with write TORN (NUMBER:HOW,
// or -) interrupted after them; MARK is the board's last mark by then.
std::string StateLine(const Recording& rec, std::size_t number, const State& state) {
  std::string torn = "-";
  if (state.torn != kNone) {
    torn = std::to_string(rec.position.at(state.torn) + 1) + ":" +
           kTearNames[static_cast<int>(state.tear)];
  }
  return std::to_string(number) + ' ' + kKindNames[static_cast<int>(state.kind)] + ' ' +
         std::to_string(state.prefix) + ' ' + List(rec, state.missing) + ' ' +
         List(rec, state.extra) + ' ' + torn + ' ' + state.mark + '\n';
}

State ParseStateLine(const Recording& rec, const std::string& line) {
  char kind[16], missing[4096], extra[4096], torn[64];
  std::size_t number = 0, prefix = 0;
  int used = 0;
  if (std::sscanf(line.c_str(), "%zu %15s %zu %4095s %4095s %63s %n", &number, kind, &prefix,
                  missing, extra, torn, &used) != 6 ||
      prefix > rec.writes.size()) {
    Die("not a state: '%s'", line.c_str());
  }
  State state;
  for (int k = 0; k < 3; ++k) {
    if (std::string_view(kind) == kKindNames[k]) state.kind = static_cast<Kind>(k);
  }
  state.prefix = prefix;
  state.missing = ParseList(rec, missing);
  state.extra = ParseList(rec, extra);
  if (std::string_view(torn) != "-") {
    const std::string text = torn;
    state.torn = EntryOfWrite(rec, std::stoul(text));
    const std::string tear = text.substr(text.find(':') + 1);
    for (int t = 1; t < 4; ++t) {
      if (tear == kTearNames[t]) state.tear = static_cast<Tear>(t);
    }
    if (state.tear == Tear::kWhole) Die("not a tear: '%s'", torn);
  }
  state.mark = line.substr(static_cast<std::size_t>(used));
  return state;
}

// The checker's disk: a header sector ("index BYTES DATA"), the index (text,
// from the second sector), then from sector DATA the data its lines point
// at, relative to DATA. The index's lines:
//   base DISK SOURCE LENGTH            the disk before the reset
//   put DISK OFFSET LENGTH SOURCE      LENGTH bytes at OFFSET of DISK
//   check N                            the disks are now state N
// Each state is put as what changed from the state before it, whole sectors.
void WriteCheckerDisk(const Recording& rec, const Touched& touched, const Built& built,
                      const std::string& path) {
  std::string index;
  Bytes data;
  const Disk* flash = rec.Find("flash");
  const Disk* card = rec.Find("card");
  for (const Disk* disk : {flash, card}) {
    index += "base " + disk->name + ' ' + std::to_string(data.size()) + ' ' +
             std::to_string(disk->size) + '\n';
    data.insert(data.end(), rec.start.begin() + static_cast<long>(disk->offset),
                rec.start.begin() + static_cast<long>(disk->offset + disk->size));
  }
  Bytes before = Compact(rec, touched, State{});
  for (std::size_t n = 0; n < built.states.size(); ++n) {
    const Bytes now = Compact(rec, touched, built.states[n]);
    std::size_t slot = 0;
    while (slot < touched.sectors.size()) {
      if (std::memcmp(&before[slot * 512], &now[slot * 512], 512) == 0) {
        ++slot;
        continue;
      }
      const std::uint64_t at = touched.sectors[slot] * 512;
      const Disk* disk = flash->Holds(at, 512) ? flash : card;
      std::size_t end = slot + 1;
      while (end < touched.sectors.size() && touched.sectors[end] == touched.sectors[end - 1] + 1 &&
             disk->Holds(touched.sectors[end] * 512, 512) &&
             std::memcmp(&before[end * 512], &now[end * 512], 512) != 0) {
        ++end;
      }
      if (!disk->Holds(at, 512))
        Die("a write at %" PRIu64 " is on neither the flash nor the card", at);
      index += "put " + disk->name + ' ' + std::to_string(at - disk->offset) + ' ' +
               std::to_string((end - slot) * 512) + ' ' + std::to_string(data.size()) + '\n';
      data.insert(data.end(), now.begin() + static_cast<long>(slot * 512),
                  now.begin() + static_cast<long>(end * 512));
      slot = end;
    }
    index += "check " + std::to_string(n) + '\n';
    before = now;
  }
  const std::size_t data_sector = 1 + (index.size() + 511) / 512;
  Bytes disk(data_sector * 512, 0);
  const std::string header =
      "index " + std::to_string(index.size()) + ' ' + std::to_string(data_sector) + '\n';
  std::memcpy(disk.data(), header.data(), header.size());
  std::memcpy(disk.data() + 512, index.data(), index.size());
  disk.insert(disk.end(), data.begin(), data.end());
  disk.resize((disk.size() + 511) / 512 * 512);
  WriteFile(path, disk.data(), disk.size());
}

int Build(const std::string& dir, std::size_t torn_limit) {
  const Recording rec = ReadRecording(dir);
  const Touched touched = FindTouched(rec);
  const Built built = BuildStates(rec, touched, torn_limit);
  std::string table =
      "# state kind prefix missing extra torn mark (crash_states build " + dir + ' ' +
      (torn_limit == kNone ? std::string("all") : std::to_string(torn_limit)) + ")\n";
  std::size_t kinds[3] = {0, 0, 0};
  for (std::size_t n = 0; n < built.states.size(); ++n) {
    table += StateLine(rec, n, built.states[n]);
    ++kinds[static_cast<int>(built.states[n].kind)];
  }
  WriteFile(dir + "/states", reinterpret_cast<const unsigned char*>(table.data()), table.size());
  std::string writes = "# write disk offset bytes log-entry\n";
  for (std::size_t n = 0; n < rec.writes.size(); ++n) {
    const Entry& entry = rec.log.entries[rec.writes[n]];
    const Disk* disk =
        rec.Find("flash")->Holds(entry.offset, entry.bytes) ? rec.Find("flash") : rec.Find("card");
    writes += std::to_string(n + 1) + ' ' + disk->name + ' ' +
              std::to_string(entry.offset - disk->offset) + ' ' + std::to_string(entry.bytes) +
              ' ' + std::to_string(rec.writes[n]) + '\n';
  }
  WriteFile(dir + "/writes", reinterpret_cast<const unsigned char*>(writes.data()), writes.size());
  WriteCheckerDisk(rec, touched, built, dir + "/states.img");
  std::size_t on[2] = {0, 0};
  for (const std::size_t e : rec.writes) {
    ++on[rec.Find("flash")->Holds(rec.log.entries[e].offset, rec.log.entries[e].bytes) ? 0 : 1];
  }
  std::printf("writes %zu flash %zu card %zu\n", rec.writes.size(), on[0], on[1]);
  std::printf("states %zu prefix %zu inflight %zu torn %zu same %zu\n", built.states.size(),
              kinds[0], kinds[1], kinds[2], built.same);
  return 0;
}

int Image(const std::string& dir, std::size_t number, const std::string& out) {
  const Recording rec = ReadRecording(dir);
  const Bytes table = ReadFile(dir + "/states");
  std::string line, wanted;
  for (const unsigned char c : table) {
    if (c != '\n') {
      line += static_cast<char>(c);
      continue;
    }
    if (!line.empty() && line[0] != '#' && std::stoul(line) == number) wanted = line;
    line.clear();
  }
  if (wanted.empty()) Die("%s/states has no state %zu", dir.c_str(), number);
  const Bytes image = Whole(rec, ParseStateLine(rec, wanted));
  for (const char* name : {"flash", "card"}) {
    const Disk* disk = rec.Find(name);
    WriteFile(out + '/' + name + ".img", image.data() + disk->offset, disk->size);
  }
  return 0;
}

std::size_t Number(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') Die("'%s' is not a number", text);
  return static_cast<std::size_t>(value);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view command = argc > 1 ? argv[1] : "";
  if (command == "entries" && argc == 3) return ListEntries(argv[2]);
  if (command == "replay" && argc == 4) return Replay(argv[2], argv[3]);
  if (command == "build" && (argc == 3 || argc == 4)) {
    return Build(argv[2],
                 argc == 3 || std::string_view(argv[3]) == "all" ? kNone : Number(argv[3]));
  }
  if (command == "image" && argc == 5) return Image(argv[2], Number(argv[3]), argv[4]);
  std::fputs(
      "usage: crash_states entries LOG | replay LOG IMAGE | build REC [TORN] | image REC N DIR\n",
      stderr);
  return 2;
}
