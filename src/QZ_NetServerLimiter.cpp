// The limiter of repeated status lines.
#include <cctype>
#include <utility>

#include "QZ_NetServer.h"

namespace {
constexpr int64_t BUCKET_FULL = int64_t{STATUS_BURST} * STATUS_REFILL_MS;
}  // namespace

void TQZStatusLimiter::Refill(TBucket& aBucket, uint32_t aNow) {
  const int64_t elapsed = int64_t{aNow} - int64_t{aBucket.Stamp};
  // A clock that went back gives nothing, and counts on from its new reading.
  if (elapsed > 0) aBucket.Tokens = std::min(BUCKET_FULL, aBucket.Tokens + elapsed);
  aBucket.Stamp = aNow;
}

std::string TQZStatusLimiter::Summary(int32_t aCause, const std::string& aLine, uint64_t aCount) {
  std::string text = "Warning: " + std::to_string(aCount) + (aCount == 1 ? " more line like \"" : " more lines like \"") +
                     aLine + (aCount == 1 ? "\" was left out" : "\" were left out");
  if (aCause != STATUS_SERVER_WIDE) text += " for client " + std::to_string(aCause);
  return text;
}

std::string TQZStatusLimiter::KindOf(const std::string& aLine) {
  std::string kind;
  kind.reserve(aLine.size());
  for (size_t i = 0; i < aLine.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(aLine[i])) != 0;
    if (!digit) kind += aLine[i];
    else if (i == 0 || !std::isdigit(static_cast<unsigned char>(aLine[i - 1]))) kind += '#';
  }
  return kind;
}

std::string TQZStatusLimiter::Pay(TBucket& aBucket, int32_t aCause, const std::string& aLine) {
  aBucket.Tokens -= STATUS_REFILL_MS;
  const uint64_t leftOut = std::exchange(aBucket.LeftOut, 0);
  return leftOut > 0 ? Summary(aCause, aLine, leftOut) : std::string();
}

void TQZStatusLimiter::Write(int32_t aCause, const std::string& aLine, uint32_t aNow, const TGetStrProc& aWrite) {
  // Both buckets are brought up to aNow whatever they decide, so that they count time alike (a
  // clock that went back restarts both). A client's own bucket is made only when a line
  // passes: one that does not exist yet is full.
  TKindBucket& kind = FKinds.try_emplace(KindOf(aLine), TKindBucket{{BUCKET_FULL, aNow, 0}, {}}).first->second;
  Refill(kind, aNow);
  const bool ownBucket = aCause != STATUS_SERVER_WIDE;
  auto own = ownBucket ? FBuckets.find(TKey{aCause, aLine}) : FBuckets.end();
  if (own != FBuckets.end()) Refill(own->second, aNow);
  // The client's own bucket first, so that what it repeats itself is counted for it.
  if (own != FBuckets.end() && own->second.Tokens < STATUS_REFILL_MS) {
    ++own->second.LeftOut;
    return;
  }
  if (kind.Tokens < STATUS_REFILL_MS) {
    if (kind.LeftOut++ == 0) kind.Example = aLine;
    return;
  }

  // Both allow it, and both pay. The buckets are settled before anything is written, so a
  // write that comes back here finds them consistent.
  const std::string kindSummary = Pay(kind, STATUS_SERVER_WIDE, kind.Example);
  std::string ownSummary;
  if (ownBucket) {
    if (own == FBuckets.end()) own = FBuckets.emplace(TKey{aCause, aLine}, TBucket{BUCKET_FULL, aNow, 0}).first;
    ownSummary = Pay(own->second, aCause, aLine);
  }
  if (!kindSummary.empty()) aWrite(kindSummary);
  if (!ownSummary.empty()) aWrite(ownSummary);
  aWrite(aLine);
}

template <class Map, class SummaryOf>
void TQZStatusLimiter::Sweep(Map& aBuckets, uint32_t aNow, std::vector<std::string>& aDue, SummaryOf aSummaryOf) {
  for (auto it = aBuckets.begin(); it != aBuckets.end();) {
    TBucket& bucket = it->second;
    Refill(bucket, aNow);
    if (bucket.LeftOut > 0 && bucket.Tokens >= STATUS_REFILL_MS) {
      aDue.push_back(aSummaryOf(*it));
      bucket.LeftOut = 0;
    }
    // A full bucket with nothing left out is the same as none.
    if (bucket.LeftOut == 0 && bucket.Tokens >= BUCKET_FULL) it = aBuckets.erase(it);
    else ++it;
  }
}

void TQZStatusLimiter::Idle(uint32_t aNow, const TGetStrProc& aWrite) {
  // Summaries can wait a little; a walk over every bucket on every pass could not.
  if (!WindowOver(aNow, FLastSweep, COALESCE_WINDOW_MS)) return;
  FLastSweep = aNow;
  std::vector<std::string> due;
  Sweep(FKinds, aNow, due, [](const auto& aEntry) {
    return Summary(STATUS_SERVER_WIDE, aEntry.second.Example, aEntry.second.LeftOut);
  });
  Sweep(FBuckets, aNow, due, [](const auto& aEntry) {
    return Summary(aEntry.first.first, aEntry.first.second, aEntry.second.LeftOut);
  });
  for (const std::string& line : due) aWrite(line);
}

void TQZStatusLimiter::Release(int32_t aCause, const TGetStrProc& aWrite) {
  auto first = FBuckets.lower_bound(TKey{aCause, std::string()});
  auto last = first;
  std::vector<std::string> due;
  for (; last != FBuckets.end() && last->first.first == aCause; ++last)
    if (last->second.LeftOut > 0) due.push_back(Summary(aCause, last->first.second, last->second.LeftOut));
  FBuckets.erase(first, last);
  for (const std::string& line : due) aWrite(line);
}
