// The limiter of repeated status lines.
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

void TQZStatusLimiter::Write(int32_t aCause, const std::string& aLine, uint32_t aNow, const TGetStrProc& aWrite) {
  auto [it, fresh] = FBuckets.try_emplace(TKey{aCause, aLine}, TBucket{BUCKET_FULL, aNow, 0});
  TBucket& bucket = it->second;
  if (!fresh) Refill(bucket, aNow);
  if (bucket.Tokens < STATUS_REFILL_MS) {
    ++bucket.LeftOut;
    return;
  }
  bucket.Tokens -= STATUS_REFILL_MS;
  const uint64_t leftOut = bucket.LeftOut;
  bucket.LeftOut = 0;
  // The bucket is settled before anything is written, so a write that comes back here finds
  // it consistent.
  if (leftOut > 0) aWrite(Summary(aCause, aLine, leftOut));
  aWrite(aLine);
}

void TQZStatusLimiter::Idle(uint32_t aNow, const TGetStrProc& aWrite) {
  // Summaries can wait a little; a walk over every bucket on every pass could not.
  if (!WindowOver(aNow, FLastSweep, COALESCE_WINDOW_MS)) return;
  FLastSweep = aNow;
  std::vector<std::string> due;
  for (auto it = FBuckets.begin(); it != FBuckets.end();) {
    TBucket& bucket = it->second;
    Refill(bucket, aNow);
    if (bucket.LeftOut > 0 && bucket.Tokens >= STATUS_REFILL_MS) {
      due.push_back(Summary(it->first.first, it->first.second, bucket.LeftOut));
      bucket.LeftOut = 0;
    }
    // A full bucket with nothing left out is the same as none.
    if (bucket.LeftOut == 0 && bucket.Tokens >= BUCKET_FULL) it = FBuckets.erase(it);
    else ++it;
  }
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
