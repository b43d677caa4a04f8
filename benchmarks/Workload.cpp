/*
 * Supplies the data of the benchmarks and the plain operations they are compared with. Pattern
 * builds keys and the blocks made of them from a fixed seed, and InstallPattern puts such content
 * on the disk, where the library and PlainRead find it. AbsentKeys and PlainSearch take their keys
 * from the model of Large(), so they belong with that pattern. SelectBas depends on g_Bas being
 * set before it.
 */
#include "Workload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>

#include "fixtures/Files.h"
#include "fixtures/Host.h"

namespace bench {

using namespace fixtures;

// The division drops the remainder: 1,000,000 keys in 4,096 categories make 244 for each, 999,424
// in all.
Pattern::Pattern(size_t keyCount, uint32_t categories) {
  std::mt19937 random(1);
  model = RandomModel(categories, keyCount / categories, random);
  full = FullBlock(model, 1);

  Model changed = model;
  for (auto& [category, crcs] : changed) {
    // Half of the 1 % is added and half removed: of 10,000 CRCs in a category, 50 are drawn here
    // and about 50 erased below. The union needs both lists sorted, and keeps a CRC found in both
    // once.
    const Crcs added = RandomCrcs(crcs.size() / 200, random);
    std::erase_if(crcs, [&random](uint32_t) { return random() % 200 == 0; });
    Crcs both;
    std::set_union(crcs.begin(), crcs.end(), added.begin(), added.end(), std::back_inserter(both));
    crcs = std::move(both);
  }
  diff = DiffBlock(model, changed, 1, 2);
}

// Built on the first call and kept until the program exits, so a heap baseline belongs after that
// call.
const Pattern& Large() {
  static const Pattern pattern(10'000'000);
  return pattern;
}

const Pattern& Small() {
  static const Pattern pattern(1'000'000);
  return pattern;
}

std::optional<uint32_t> Query(const Key& key) {
  std::array<uint8_t, 64> answer;
  uint8_t* buffer = answer.data();
  // Goes in as the room in the buffer, 64 bytes, and comes back as the length of the answer.
  uint32_t length = answer.size();
  uint64_t bucket = 0;
  const ZarqResult rc = ZarqQuery(nullptr, ZARQ_KEY_LCRC, reinterpret_cast<const uint8_t*>(&key), sizeof key, &buffer,
                                  &length, 0, &bucket);
  // Given back whatever the result, so that a failed query does not keep its bucket either.
  if (bucket != ZARQ_NO_BUCKET) ZarqFreeBucket(0, bucket);
  return rc == ZARQ_OK ? std::optional(length) : std::nullopt;
}

// The library looks for its defaults beside the program, on the first call.
void SelectBas() {
  const auto defaults = std::filesystem::read_symlink("/proc/self/exe").replace_filename("ZARQHdler.ini");
  WriteFile(defaults, fmt::format("[Default]\nBAS={}\n", g_Bas));
  MakeConfig();
  std::filesystem::remove(defaults);
}

// A file that is already there stays, so that the figures of one run read the same pages of the page cache: where a new
// copy lands in memory changes the time of a read more than the code does.
void InstallPattern(const std::string& content) {
  for (const char* folder : {"cache", "tmp"}) std::filesystem::remove_all(folder);
  const std::filesystem::path file = "ptn/crcz.ptn";
  const auto entries =
      std::filesystem::exists("ptn") ? std::distance(std::filesystem::directory_iterator("ptn"), {}) : 0;
  // A leftover file beside the pattern, or an update appended to it, leads to a fresh copy. The
  // size is compared first, which spares reading a file that cannot match.
  if (entries == 1 && std::filesystem::exists(file) && std::filesystem::file_size(file) == content.size() &&
      ReadFile(file) == content) {
    return;
  }
  std::filesystem::remove_all("ptn");
  WriteFile(file, content);
}

// Multiplies before it divides, so the parts start evenly spaced; a part number of kParts or more
// wraps around.
AbsentKeys::AbsentKeys(size_t part) : next_(part % kParts * kCount / kParts) {
  // Shared by all objects: the first one builds the list, and threads that arrive meanwhile wait
  // for it.
  static const std::vector<Key> keys = [] {
    std::vector<Category> categories;
    for (const auto& [category, crcs] : Large().model) categories.push_back(category);
    std::mt19937 random(2);
    std::vector<Key> absent;
    while (absent.size() < kCount) {
      const Key key{categories[random() % categories.size()], static_cast<uint32_t>(random())};
      if (!Holds(Large().model, key.category, key.crc)) absent.push_back(key);
    }
    return absent;
  }();
  keys_ = keys.data();
}

PlainSearch::PlainSearch() {
  for (const auto& [category, crcs] : Large().model) {
    categories_.push_back(category);
    arrays_.emplace_back(crcs);
  }
}

bool PlainSearch::operator()(const Key& key) const {
  // Expects a category of Large(), as AbsentKeys draws them, since the place found is not checked.
  // It serves both lists because they were filled in the same order.
  const auto place = std::lower_bound(categories_.begin(), categories_.end(), key.category) - categories_.begin();
  const std::span<const uint32_t> crcs = arrays_[static_cast<size_t>(place)];
  return std::binary_search(crcs.begin(), crcs.end(), key.crc);
}

// The pattern must be installed by now, as file_size throws when the file is absent.
PlainRead::PlainRead() : file_(::open("ptn/crcz.ptn", O_RDONLY)), size_(std::filesystem::file_size("ptn/crcz.ptn")) {}

PlainRead::~PlainRead() { ::close(file_); }

ssize_t PlainRead::operator()(const Key& key) {
  // Scales the CRC to a place in the file: 0x80000000 in a file of 40,000,000 bytes gives
  // 20,000,000. Close to the end, fewer bytes than the buffer holds are read.
  return ::pread(file_, bucket_.data(), bucket_.size(), static_cast<off_t>(key.crc * size_ >> 32));
}

}  // namespace bench
