/*
 * Turns a sequence of calls into either compact JSON text or an in-memory JSON value. Writer
 * forwards each call to the backend chosen when it was made: TextImpl appends to a string,
 * TreeImpl inserts into a JSON tree, and both keep a stack of the open containers to know where
 * the next value belongs. write_json produces the same calls from an existing JSON value. Inside
 * an object each value needs a key call just before it, each begin needs its matching end, and the
 * result is taken after the last end.
 */
#include "codec/writer.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "codec/text.hpp"

namespace quenlo::codec {

struct Writer::Impl {
  virtual ~Impl() = default;
  virtual void null() = 0;
  virtual void boolean(bool) = 0;
  virtual void u64(std::uint64_t) = 0;
  virtual void i64(std::int64_t) = 0;
  virtual void i128(__int128) = 0;
  virtual void f32(float) = 0;
  virtual void f64(double) = 0;
  virtual void string(std::string_view) = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view) = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
};

namespace {

// Digits come out lowest first and are reversed at the end, sign included: -120 collects "021-".
// Negating in unsigned arithmetic also covers the lowest __int128, whose positive counterpart does
// not fit the signed type.
std::string i128_digits(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(0) - static_cast<unsigned __int128>(v)
                            : static_cast<unsigned __int128>(v);
  std::string s;
  while (u > 0) {
    s += static_cast<char>('0' + static_cast<int>(u % 10));
    u /= 10;
  }
  if (neg) s += '-';
  std::reverse(s.begin(), s.end());
  return s;
}

// Members in declared order go straight to the output. In sorted mode each member's value is
// collected in a string of its own, and the object is written when it closes, since its order is
// not known earlier.
class TextImpl final : public Writer::Impl {
 public:
  explicit TextImpl(Order order) : sorted_(order == Order::Sorted) {}

  void null() override { scalar("null"); }
  void boolean(bool v) override { scalar(v ? "true" : "false"); }
  void u64(std::uint64_t v) override { scalar(std::to_string(v)); }
  void i64(std::int64_t v) override { scalar(std::to_string(v)); }
  void i128(__int128 v) override { scalar(i128_digits(v)); }
  void f32(float v) override { scalar(std::isfinite(v) ? format_f32(v) : "null"); }
  void f64(double v) override { scalar(std::isfinite(v) ? format_f64(v) : "null"); }
  void string(std::string_view v) override {
    before_value();
    utils::append_quoted(sink(), v, utils::Escapes::Json);
  }
  void begin_object() override {
    // Taken before the push, so it is the enclosing destination; the new frame starts out writing
    // to the same place.
    before_value();
    std::string& out = sink();
    if (!sorted_) out += '{';
    frames_.push_back(Frame{true, true, &out, {}});
  }
  void key(std::string_view k) override {
    Frame& f = frames_.back();
    if (sorted_) {
      // Growing entries may move its strings, which is harmless here: frames inside earlier
      // entries are closed by now, and the sink is set anew on the next line.
      f.entries.emplace_back(std::string(k), std::string());
      f.sink = &f.entries.back().second;
      return;
    }
    std::string& out = sink();
    if (!f.first) out += ',';
    f.first = false;
    utils::append_quoted(out, k, utils::Escapes::Json);
    out += ':';
  }
  void end_object() override {
    // The frame comes off first so that sink() names the enclosing destination, where the finished
    // object goes.
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    std::string& out = sink();
    if (sorted_) {
      // Stable, so members with equal keys stay in the order written; both are kept.
      std::stable_sort(f.entries.begin(), f.entries.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (std::size_t i = 0; i < f.entries.size(); ++i) {
        if (i) out += ',';
        utils::append_quoted(out, f.entries[i].first, utils::Escapes::Json);
        out += ':';
        out += f.entries[i].second;
      }
    }
    out += '}';
  }
  void begin_array() override {
    before_value();
    std::string& out = sink();
    out += '[';
    frames_.push_back(Frame{false, true, &out, {}});
  }
  void end_array() override {
    frames_.pop_back();
    sink() += ']';
  }

  // Moves the text out. A sorted object still open has put nothing into it yet, so containers must
  // be closed first.
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool object = false;
    bool first = true;
    // Where what the frame holds goes: the text of the enclosing frame, or
    // in a sorted object the open entry. Entries do not move while a frame
    // inside one is open.
    std::string* sink = nullptr;
    std::vector<std::pair<std::string, std::string>> entries;  // sorted objects
  };
  // Where the next bytes go: the open entry of the innermost sorted object.
  std::string& sink() { return frames_.empty() ? out_ : *frames_.back().sink; }
  // Puts the comma before an array's second and later items. The root needs none, and in an object
  // the separators are written by key() or end_object().
  void before_value() {
    if (frames_.empty() || frames_.back().object) return;
    Frame& f = frames_.back();
    if (!f.first) sink() += ',';
    f.first = false;
  }
  void scalar(std::string_view s) {
    before_value();
    sink() += s;
  }

  bool sorted_;
  // Frames may point at this string. Moving a Writer moves only the pointer to its backend, so the
  // address holds.
  std::string out_;
  // When this grows, frames are moved but the buffers of their entries stay put, so sinks pointing
  // into an entry remain valid.
  std::vector<Frame> frames_;
};

// stack_ holds pointers into the tree being built. They stay valid because only the innermost open
// container gains elements; its parents do not grow until it closes.
class TreeImpl final : public Writer::Impl {
 public:
  void null() override { place(nullptr); }
  void boolean(bool v) override { place(v); }
  void u64(std::uint64_t v) override { place(v); }
  void i64(std::int64_t v) override { place(v); }
  void i128(__int128 v) override {
    // Signed range first, then unsigned: 2^63 is stored as unsigned, while 2^64 fits neither. The
    // failure is only noted, with null in the number's place, so later calls go on normally and
    // take() reports it.
    if (v >= INT64_MIN && v <= INT64_MAX) {
      place(static_cast<std::int64_t>(v));
    } else if (v > 0 && v <= static_cast<__int128>(UINT64_MAX)) {
      place(static_cast<std::uint64_t>(v));
    } else {
      failed_ = true;
      place(nullptr);
    }
  }
  void f32(float v) override { f64(static_cast<double>(v)); }
  void f64(double v) override {
    if (std::isfinite(v)) place(v);
    else place(nullptr);
  }
  void string(std::string_view v) override { place(std::string(v)); }
  void begin_object() override { stack_.push_back(&place(nlohmann::json::object())); }
  // One pending key is enough: place() uses it up before a nested object can set its own.
  void key(std::string_view k) override { key_ = std::string(k); }
  void end_object() override { stack_.pop_back(); }
  void begin_array() override { stack_.push_back(&place(nlohmann::json::array())); }
  void end_array() override { stack_.pop_back(); }

  Result<nlohmann::json> take() {
    if (failed_) return fail("number out of range");
    return std::move(root_);
  }

 private:
  // Puts v at the root, at the end of the open array or under the pending key, and returns the
  // stored element so that the begin calls can stack its address. A repeated key replaces the
  // earlier value.
  nlohmann::json& place(nlohmann::json v) {
    if (stack_.empty()) return root_ = std::move(v);
    nlohmann::json& top = *stack_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return top.back();
    }
    return top[key_] = std::move(v);
  }

  nlohmann::json root_;
  std::vector<nlohmann::json*> stack_;
  std::string key_;
  bool failed_ = false;
};

void write_scalar(Writer::Impl& w, const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean: return w.boolean(j.get<bool>());
    case T::number_integer: return w.i64(j.get<std::int64_t>());
    case T::number_unsigned: return w.u64(j.get<std::uint64_t>());
    case T::number_float: return w.f64(j.get<double>());
    case T::string: return w.string(j.get_ref<const std::string&>());
    // Null, and the kinds with no JSON form, such as binary.
    default: return w.null();
  }
}

// Without recursion: a value built in memory may nest as deep as it likes.
void write_json(Writer::Impl& w, const nlohmann::json& root) {
  // A container being written and its next element; a stack of these takes the place of recursion.
  struct Open {
    const nlohmann::json* value;
    nlohmann::json::const_iterator next;
  };
  std::vector<Open> open;
  // Writes a scalar at once; a container is only begun and stacked, and the loop below writes its
  // elements and its end. For {"a":[true]} the calls are begin_object, key, begin_array, boolean,
  // end_array, end_object.
  const auto put = [&](const nlohmann::json& j) {
    if (j.is_array()) w.begin_array();
    else if (j.is_object()) w.begin_object();
    else return write_scalar(w, j);
    open.push_back({&j, j.cbegin()});
  };
  put(root);
  while (!open.empty()) {
    Open& top = open.back();
    if (top.next == top.value->cend()) {
      if (top.value->is_array()) w.end_array();
      else w.end_object();
      open.pop_back();
      continue;
    }
    // Step on before put(): it may push and reallocate the stack, after which top no longer refers
    // to anything.
    const auto it = top.next++;
    if (top.value->is_object()) w.key(it.key());
    put(*it);
  }
}

}  // namespace

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These are defaulted here because destroying the unique_ptr needs Impl complete, and the header
// only declares it. A moved-from Writer has no backend and must not be written to.
Writer::Writer(Writer&&) noexcept = default;
Writer& Writer::operator=(Writer&&) noexcept = default;
Writer::~Writer() = default;

Writer Writer::text(Order order) { return Writer(std::make_unique<TextImpl>(order)); }
Writer Writer::tree() { return Writer(std::make_unique<TreeImpl>()); }

void Writer::null() { impl_->null(); }
void Writer::boolean(bool v) { impl_->boolean(v); }
void Writer::number(std::uint64_t v) { impl_->u64(v); }
void Writer::number(std::int64_t v) { impl_->i64(v); }
void Writer::number(__int128 v) { impl_->i128(v); }
void Writer::number(float v) { impl_->f32(v); }
void Writer::number(double v) { impl_->f64(v); }
void Writer::string(std::string_view v) { impl_->string(v); }
void Writer::begin_object() { impl_->begin_object(); }
void Writer::key(std::string_view k) { impl_->key(k); }
void Writer::end_object() { impl_->end_object(); }
void Writer::begin_array() { impl_->begin_array(); }
void Writer::end_array() { impl_->end_array(); }
void Writer::json(const nlohmann::json& v) { write_json(*impl_, v); }

Result<std::string> Writer::take_text() {
  // The cast gives null for the other backend, which becomes an error instead of a wrong result.
  auto* w = dynamic_cast<TextImpl*>(impl_.get());
  if (!w) return fail("codec-writer-not-a-text-writer");
  return w->take();
}
Result<nlohmann::json> Writer::take_value() {
  auto* w = dynamic_cast<TreeImpl*>(impl_.get());
  if (!w) return fail("codec-writer-not-a-value-writer");
  return w->take();
}

std::string dump(const nlohmann::json& v) {
  // Uses the backend directly, so there is no wrong-backend case to report.
  TextImpl w(Order::Sorted);
  write_json(w, v);
  return w.take();
}

}  // namespace quenlo::codec
