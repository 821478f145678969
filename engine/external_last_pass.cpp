// The external run's last pass: the input read again and its kept lines written in
// order, to the output or, in a cascade, to each listed file's own target; the other
// lines, where the run keeps them, to the file of left-out lines.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "external_passes.h"
#include "line_blocks.h"
#include "result_writers.h"
#include "run_services.h"
#include "worker_pool.h"

namespace quorrin::external {

// The kept lines (and the others, where the run keeps them) of the input read again in
// blocks, written on every thread, in block order.
void ExternalRun::WriteKeptBlocks(const SpillFolder& folder, RecordOutput& kept, RecordOutput* leftOut) {
  KeptBitmap bitmap(lines_, plan_.bitmapBytes);
  const Crew crew = engine_.LoopCrew();
  const LoopDuty duty = Duty();
  bitmap.Load(folder, keptFiles_, 0, plan_.readPiece, crew, duty);
  const auto tooLong = [this] { ThrowTooLong(plan_.maxLine, plan_.budget); };
  const auto changed = [this] { ChangedInput(); };
  SpillReader blockEnds(folder, blockEnds_, 64 * kKiB);
  std::uint64_t blockEnd = 0;
  KeptLineWriter::Ends ends{
      [&](std::uint64_t from) { bitmap.Load(folder, keptFiles_, from, plan_.readPiece, crew, duty); },
      [&] {
        if (blockEnds.AtEnd()) changed();
        return blockEnd += blockEnds.Varint();
      },
      tooLong, changed};
  KeptLineWriter writer(bitmap, ends, kept, leftOut, engine_.LineEnd(), plan_.maxLine, crew,
                        plan_.batchBlocks, duty);
  LineBlocks blocks(plan_.blockBytes, plan_.maxLine, tooLong,
                    [&](ByteBuffer& block, bool isLong) { writer.Take(block, isLong); });
  ReadInputAgain([&](const char* bytes, std::size_t n) { blocks.Feed(bytes, n); });
  blocks.Finish();
  writer.Finish();
  if (writer.Lines() != lines_ || !blockEnds.AtEnd()) changed();
}

// Pass 3: the input again, its kept lines written in order (and the others, where
// the run keeps them, to the file of left-out lines); with --top, the most frequent
// lines instead.
void ExternalRun::WriteKeptLines(const SpillFolder& folder) {
  Log(engine_, Text::kSavingResult);
  StartPhase(engine_, 25);
  if (engine_.cascade.On()) {
    WriteCascade(folder);
    return;
  }

  const std::string path = window_.OutputPathText();
  platform::ReplacementFile output;
  OpenOutput(engine_, path, output);
  std::optional<RecordOutput> leftOut;
  if (!engine_.duplicatesPath.empty()) {
    OpenLeftOutOutput(engine_);
    leftOut.emplace(engine_.duplicatesOutput, engine_.duplicatesPath, plan_.readPiece,
                    engine_.LineEnd());
  }
  if (engine_.topLines >= 0) {
    WriteTopLines(folder, output, path, leftOut);
  } else {
    RecordOutput kept(output, path, plan_.readPiece, engine_.LineEnd());
    std::uint64_t number = 0;
    std::function<void(const char*, std::size_t)> emit;
    std::optional<CountedReader> counted;
    if (counting_) {
      bool more = false;
      if (!counted_.empty()) {
        counted.emplace(folder, counted_, plan_.readPiece);
        more = counted->Next();
      }
      emit = [&, more](const char* bytes, std::size_t n) mutable {
        if (more && counted->number == number) {
          kept.PutCounted(counted->count, bytes, n);
          more = counted->Next();
        } else if (leftOut) {
          leftOut->Put(bytes, n);
        }
        ++number;
      };
      ReadLinesAgain(emit, number);
    } else {
      WriteKeptBlocks(folder, kept, leftOut ? &*leftOut : nullptr);
    }
    kept.Flush();
  }
  CloseSources();
  if (leftOut) leftOut->Flush();
  CommitOutputs(engine_, output, path);
  state_.SetTickerInterval(0);
  Log(engine_, Text::kSaveTime, {SecondsSince(state_.phaseStartTick)});
}

// Pass 3 of a cascade: each listed file's kept lines to its own target, opened as its
// file comes and closed after it, the other lines (where the run keeps them) to the
// file of left-out lines; all are committed together at the end.
void ExternalRun::WriteCascade(const SpillFolder& folder) {
  Cascade& cascade = engine_.cascade;
  std::optional<RecordOutput> leftOut;
  if (!engine_.duplicatesPath.empty()) {
    OpenLeftOutOutput(engine_);
    leftOut.emplace(engine_.duplicatesOutput, engine_.duplicatesPath, plan_.readPiece,
                    engine_.LineEnd());
  }
  CascadeOutputs outputs(engine_);
  std::optional<RecordOutput> kept;
  std::int64_t* keptInFile = nullptr;
  KeptBitmap bitmap(lines_, plan_.bitmapBytes);
  const Crew crew = engine_.LoopCrew();
  const LoopDuty duty = Duty();
  bitmap.Load(folder, keptFiles_, 0, plan_.readPiece, crew, duty);
  std::uint64_t number = 0;
  std::uint64_t fileStart = 0;
  ReadLinesAgain(
      [&](const char* bytes, std::size_t n) {
        if (!bitmap.Covers(number)) bitmap.Load(folder, keptFiles_, bitmap.End(), plan_.readPiece, crew, duty);
        if (bitmap.IsKept(number)) {
          kept->Put(bytes, n);
          ++*keptInFile;
        } else if (leftOut) {
          leftOut->Put(bytes, n);
        }
        ++number;
      },
      number,
      [&](std::size_t i) {
        if (i > 0) {
          // Each file must give the lines the first pass counted in it.
          if (number - fileStart != static_cast<std::uint64_t>(cascade.counts[i - 1].lines)) {
            ThrowChanged(sources_[i - 1].path);
          }
          kept->Flush();
          kept.reset();
          outputs.Close(i - 1);
        }
        if (i < cascade.targets.size()) {
          kept.emplace(outputs.Open(i), cascade.targets[i], plan_.readPiece, engine_.LineEnd());
          keptInFile = &cascade.counts[i].kept;
          fileStart = number;
        }
      });
  CloseSources();
  if (leftOut) leftOut->Flush();
  outputs.Commit();
  state_.SetTickerInterval(0);
  Log(engine_, Text::kSaveTime, {SecondsSince(state_.phaseStartTick)});
}

}  // namespace quorrin::external
