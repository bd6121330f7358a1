/*
 * Turns changes of the serving state into one file's presence: going true writes it and keeps its
 * stamp, going false removes it if the id still matches.
 */
#include "exchange/liveness.h"

#include "exchange/exchange.h"
#include "exchange/kv.h"
#include "log.h"
#include "options.h"

std::string livenessRecord() {
  KVWriter record;
  record.Set("000-000", "TEF");
  record.End();
  std::string bytes;
  // The result can be ignored: the record is plain ASCII with no line break inside a value.
  record.Bytes(&bytes);
  return bytes;
}

void Liveness::Follow(bool serving) {
  if (serving == serving_) return;
  // Set before the attempt, so a failed one also returns early on the next call.
  serving_ = serving;
  const std::string path = joinPath(respDir_, kLivenessName);
  if (serving) {
    Error err = writeAtomic(respDir_, livenessRecord(), kLivenessName);
    if (err.ok()) err = fileStamp(path, &placed_);
    if (!err.ok()) {
      // With id 0, placed() is false and the later removal is skipped.
      placed_ = FileStamp();
      logLine(std::string("[WARN] ") + kLivenessName + ": " + logText(err.message()));
    }
    return;
  }
  // Another file at its name by now is not ours to remove.
  FileStamp now;
  if (placed() && fileStamp(path, &now).ok() && now.id == placed_.id) {
    const Error err = removeFile(path);
    if (!err.ok() && !err.isNotFound()) {
      logLine(std::string("[WARN] ") + kLivenessName + ": " + logText(err.message()));
    }
  }
  placed_ = FileStamp();
}
