/*
 * Turns the tokens a file consumer reads into log entries and hands them to the pipeline. Build
 * connects the consumer to EmitBatch, and Start decides whether batches may take a shortcut that
 * passes the tokens on without making entries. EmitBatch tries that shortcut first and otherwise
 * converts the tokens, writes the entries and tells the reader, through the returned error and a
 * pause, when a batch was not taken.
 */
#include "lumbra/operator/input/file/input.h"

#include <array>

#include "lumbra/fileconsumer/attrs/attrs.h"
#include "lumbra/lumbraerrors/errors.h"
#include "lumbra/operator/helper/held.h"

namespace quarnel::fileinput {

Result<operators::OperatorPtr> Config::Build(const component::TelemetrySettings& settings) const {
  auto op = std::make_shared<Input>();
  if (Error err = op->Init(input, settings)) return err;
  auto enc = split::Encoding::Lookup(consumer.encoding);
  // With the nop encoding the body is kept as raw bytes; otherwise it becomes text.
  op->bytes_body_ = enc.ok() && enc->kind() == split::Encoding::Kind::Nop;
  op->include_file_record_number_ = consumer.include_file_record_number;
  op->include_file_record_offset_ = consumer.include_file_record_offset;
  // The callback gets a raw pointer because the operator owns the consumer that calls it. A shared
  // pointer here would form a cycle, and neither would be freed.
  Input* raw = op.get();
  auto mgr = consumer.Build(
      op->Settings(),
      [raw](const Context& ctx, std::span<const std::string_view> tokens, const entry::Map& attrs, int64_t last,
            std::span<const int64_t> offsets) { return raw->EmitBatch(ctx, tokens, attrs, last, offsets); });
  if (!mgr.ok()) return mgr.error();
  op->file_consumer_ = std::move(mgr).value();
  return operators::OperatorPtr(op);
}

Error Input::Start(operators::Persister* persister) {
  // Chosen anew at each start, so the outputs must be set before. The shortcut needs a single
  // output that supports it, and no attributes or identifiers configured on this operator, as
  // those are set on entries. If the cast fails the pointer is null and entries are built.
  plain_output_ = nullptr;
  if (attributer_.Empty() && identifier_.Empty() && output_operators_.size() == 1) {
    plain_output_ = dynamic_cast<helper::PlainBatchOutput*>(output_operators_[0]);
  }
  return file_consumer_->Start(persister);
}

Error Input::Stop() {
  file_consumer_->Stop();
  return {};
}

// A token that cannot be converted is left out and its error collected, so the caller can get
// entries and an error together.
std::pair<std::vector<entry::EntryPtr>, Error> Input::ConvertTokens(std::span<const std::string_view> tokens,
                                                                    const entry::Map& attributes,
                                                                    int64_t last_record_num,
                                                                    std::span<const int64_t> offsets) const {
  std::vector<entry::EntryPtr> out;
  out.reserve(tokens.size());
  std::vector<Error> errs;
  const auto n = static_cast<int64_t>(tokens.size());
  // The tokens were read together: one reading of the clock for all.
  const auto observed = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  for (size_t i = 0; i < tokens.size(); ++i) {
    // An empty token gives no entry but still counts in i, which keeps the record numbers and
    // offsets of the later tokens right.
    if (tokens[i].empty()) continue;
    auto e = bytes_body_ ? NewEntry(entry::Value(entry::Bytes{std::string(tokens[i])}), observed)
                         : NewTextEntry(tokens[i], observed);
    if (!e.ok()) {
      errs.push_back(Errorf("create entry: {}", e.error()));
      continue;
    }
    entry::EntryPtr ent = std::move(e).value();
    entry::Map& attrs = ent->EnsureAttributes();
    // The file's attributes go in first, so a record number or offset of the same name replaces
    // them below.
    for (const auto& member : attributes) {
      entry::Value& slot = attrs.Slot(member.first);
      if (const std::string* text = member.second.AsString()) {
        slot.Emplace<std::string>(*text);  // in place, without a temporary value
      } else {
        slot = member.second;
      }
    }
    if (include_file_record_number_) {
      // The last token has number last_record_num and the others count back from it: with 3 tokens
      // and a last number of 10 they get 8, 9 and 10.
      attrs.Put(fileconsumer::attrs::kLogFileRecordNumber,
                entry::Value(last_record_num - (n - 1 - static_cast<int64_t>(i))));
    }
    if (include_file_record_offset_ && i < offsets.size()) {
      attrs.Put(fileconsumer::attrs::kLogFileRecordOffset, entry::Value(offsets[i]));
    }
    ent->read_index = static_cast<uint32_t>(i);  // its token (helper::Reading)
    out.push_back(std::move(ent));
  }
  return {std::move(out), errs.empty() ? Error() : Join(errs)};
}

// An empty optional means the batch was not handed on in this form and the caller has to convert
// it. A contained Error, success included, is the final answer for the batch.
std::optional<Error> Input::WritePlain(const Context& ctx, std::span<const std::string_view> tokens,
                                       const entry::Map& attributes, int64_t last_record_num,
                                       std::span<const int64_t> offsets) const {
  std::array<helper::PlainBatch::Column, 2> columns;
  size_t ncolumns = 0;
  // Declared outside the branch because the column refers to these numbers until the write below
  // has returned.
  std::vector<int64_t> numbers;
  if (include_file_record_number_) {
    if (attributes.Find(fileconsumer::attrs::kLogFileRecordNumber) != nullptr)
      return std::nullopt;  // replaced in place
    const auto n = static_cast<int64_t>(tokens.size());
    numbers.resize(tokens.size());
    for (int64_t i = 0; i < n; ++i) numbers[static_cast<size_t>(i)] = last_record_num - (n - 1 - i);
    columns[ncolumns++] = {fileconsumer::attrs::kLogFileRecordNumber, numbers};
  }
  if (include_file_record_offset_) {
    if (attributes.Find(fileconsumer::attrs::kLogFileRecordOffset) != nullptr) return std::nullopt;
    // The entries of tokens without an offset carry none.
    if (offsets.size() < tokens.size()) return std::nullopt;
    columns[ncolumns++] = {fileconsumer::attrs::kLogFileRecordOffset, offsets.first(tokens.size())};
  }
  // The batch points at the caller's tokens and attributes and at the local columns, all of which
  // stay alive for the length of the call.
  const helper::PlainBatch batch{
      .bodies = tokens,
      .bytes_body = bytes_body_,
      .observed = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()),
      .attributes = &attributes,
      .columns = std::span(columns.data(), ncolumns),
  };
  return plain_output_->WritePlain(ctx, batch);
}

Error Input::EmitBatch(const Context& ctx, std::span<const std::string_view> tokens, const entry::Map& attributes,
                       int64_t last_record_num, std::span<const int64_t> offsets) {
  // The reader keeps its position before what the pipeline did not take,
  // and learns of it here: from the answer, or from the emitter that held
  // entries, once it handed them on.
  auto takes = std::make_shared<helper::Takes>();
  const Context marked = helper::WithRereads(ctx, takes);
  if (plain_output_ != nullptr) {
    // An empty answer falls through to the conversion below, so the batch is still delivered.
    if (std::optional<Error> handed = WritePlain(marked, tokens, attributes, last_record_num, offsets)) {
      PauseWhenLetGo(*handed);
      return *handed ? Errorf("consume entries: {}", *handed) : Error();
    }
  }
  auto [entries, conv_err] = ConvertTokens(tokens, attributes, last_record_num, offsets);
  std::vector<Error> errs;
  // A conversion error does not stop the batch; the entries that were made are still written.
  if (conv_err) errs.push_back(Errorf("convert tokens: {}", conv_err));
  // Where each record begins, when the reader reads the file again from a
  // position an operator holds (a pending multiline event).
  std::shared_ptr<helper::Reading> reading;
  Context call = marked;
  // Positions are recorded only when the context carries held positions and there is an offset for
  // each token.
  if (std::shared_ptr<helper::HeldPositions> holds = helper::HeldPositionsOf(ctx);
      holds && offsets.size() >= tokens.size()) {
    const auto n = static_cast<int64_t>(tokens.size());
    std::vector<helper::ReadPosition> at(tokens.size());
    for (int64_t i = 0; i < n; ++i) {
      // This counts the records before the token, one less than its own number: with 3 tokens and
      // a last number of 10 it is 7, 8 and 9.
      at[static_cast<size_t>(i)] = {.offset = offsets[static_cast<size_t>(i)], .records = last_record_num - n + i};
    }
    reading = std::make_shared<helper::Reading>(std::move(holds), std::move(at));
    // Marking has to precede the write, which moves the entries away. There may be fewer entries
    // than tokens, so the token is found by read_index and not by the place in the vector.
    for (auto& e : entries) reading->Mark(*e, e->read_index);
    call = helper::WithReading(marked, reading);
  }
  Error written = WriteBatch(call, std::move(entries));
  // An error that arrives through takes becomes the result if the write succeeded and is joined to
  // it otherwise. It is left out when the write already says the batch was not taken. The merge
  // comes before Settle and the pause, as both act on the combined result.
  if (Error held = takes->Wait(); held && !Is(written, lumbraerrors::ErrNotTaken())) {
    written = written ? Join({written, held}) : held;
  }
  // Errors other than ErrNotTaken count as taken here, even though they are still returned.
  if (reading) reading->Settle(!Is(written, lumbraerrors::ErrNotTaken()));
  PauseWhenLetGo(written);
  if (written) errs.push_back(Errorf("consume entries: {}", written));
  return errs.empty() ? Error() : Join(errs);
}

void Input::PauseWhenLetGo(const Error& err) {
  // The reader let go of a batch the pipeline refused for now and keeps its
  // position before it: the next poll reads it again after the wait.
  if (const auto wait = lumbraerrors::ReadAgainAfter(err); wait.count() > 0) file_consumer_->PauseFor(wait);
}

// The entry of an `operators` list the configuration reference shows; its
// test decodes and builds it.
constexpr std::string_view kExample = R"(type: file_input
include: [/var/log/app/*.log]
start_at: beginning
)";

void Register() {
  // The factory makes a fresh Config on each call, so operators built from it share no settings.
  operators::Register(
      std::string(kOperatorType), [] { return operators::BuilderPtr(std::make_unique<Config>()); }, kExample);
}

}  // namespace quarnel::fileinput
