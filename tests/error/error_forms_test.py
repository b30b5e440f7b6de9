#!/usr/bin/env python3
"""scripts/check-error-forms on small snippets: each named case is its own
file and must be reported (bad) or pass (ok)."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-error-forms"

CASES = {
    # Checked, given context and returned by hand.
    "return_context": ("bad", """Result<int> f() {
  Result<int> r = g();
  if (!r) return std::unexpected(std::move(r).error().context("f-g"));
  return *r;
}"""),
    "co_return_fail_in_braces": ("bad", """Task<Result<void>> f() {
  Result<int> r = co_await g();
  if (!r) {
    co_return fail(
        std::move(r).error().context("f-g"));
  }
  co_return Result<void>{};
}"""),
    "if_with_initialiser": ("bad", """Result<void> f() {
  if (Result<void> r = g(h(1), 2); !r) return fail(r.error().context(fmt::format("f {}", 1)));
  return {};
}"""),
    "no_context": ("bad", """Result<int> f() {
  auto r = g();
  if (!r) return std::unexpected(std::move(r).error());
  return *r + 1;
}"""),
    "helper_adding_context": ("bad", """Task<Result<void>> f(std::string path) {
  Result<void> r = co_await g();
  if (!r) co_return step_error(std::move(r).error(), "f-g", path);
  co_return Result<void>{};
}"""),
    "hand_written_helper": ("bad", """template <class T>
Result<T> add(Result<T> r, std::string m) {
  if (!r) return std::unexpected(std::move(r).error().context(m));
  return r;
}"""),
    "private_alias": ("bad", """template <class T>
Result<T> ctx(Result<T> r, std::string_view message) {
  return with_context(std::move(r), message);
}"""),
    # A result let go by a cast, which says nothing a grep finds.
    "void_co_await": ("bad", """Task<void> f() {
  (void)co_await g();
}"""),
    "void_on_a_result_call": ("bad", """Result<void> remove_file(const std::string& path);
void f(const Store& store) {
  (void)store.files().remove_file(path_of(store));
}"""),
    "void_on_a_task_of_a_result": ("bad", """runtime::Task<Result<std::vector<int>>> Store::load() const;
void f(Store& s) { (void)s.load(); }"""),
    "void_on_a_result_variable": ("bad", """void f() {
  std::optional<Result<void>> ended = g();
  (void)ended;
}"""),
    # An awaited result as a whole statement: GCC 12 lets it go silently.
    "bare_await": ("bad", """runtime::Task<Result<void>> Store::save(int v) const;
Task<void> f(const Store& store) {
  co_await store.save(1);
}"""),
    "bare_await_under_a_condition": ("bad", """Task<Result<void>> save(int v);
Task<void> f(bool again) {
  if (again) co_await save(2);
  else co_await save(3);
}"""),
    "awaits_read_or_of_other_values": ("ok", """Task<Result<void>> save(int v);
Task<void> close();
Task<Result<void>> kill();
Task<void> kill(int signal);
Task<Result<int>> f() {
  co_await close();
  co_await kill();  // a name declared both ways is not judged
  Result<void> saved = co_await save(1);
  CO_TRY_VOID(co_await save(2));
  ignore_error(co_await save(3), "why");
  MUST(co_await save(4));
  if (co_await save(5)) co_return 1;
  co_return saved ? 0 : 1;
}"""),
    "void_on_other_values": ("ok", """bool spawn(Task<void> task);
Result<Process> spawn(const std::string& program);
TrySend try_send(T value) const;
Result<void> write_text(const std::string& path);
void f(int unused) {
  (void)unused;
  (void)app.spawn(run());  // a name declared both ways is not judged
  (void)sender.try_send(T{});
  (void)::write(fd, &one, 1);
  (void)!::write(fd, &one, 1);
  ignore_error(write_text("p"), "why");
}"""),
    # The forms, and code that reads an error for something else.
    "macros": ("ok", """Task<Result<int>> f() {
  CO_TRY_CTX(int v, co_await g(), "f-g");
  CO_TRY_VOID_CTX(co_await h(v), "f-h");
  co_return v;
}
Result<int> k() { return TRY_CTX(g(), "k-g") + 1; }"""),
    "with_context_given_its_message": ("ok", """Result<Entity> parse(const Value& v) {
  return with_context(read_value<Entity>(v), "entity-parse");
}"""),
    "error_rendered": ("ok", """std::string f() {
  auto r = g();
  if (!r) return r.error().render();
  return "ok";
}"""),
    "foreign_error_converted": ("ok", """Result<void> f() {
  auto next = reader.next();
  if (!next) return fail(os_error(next.error()));
  auto w = store.write();
  if (!w) return fail(security_error("security-add", w.error()).context("store-add"));
  return {};
}"""),
    "reported_then_other_value": ("ok", """Task<Result<bool>> f() {
  auto r = co_await g();
  if (!r) {
    app.report_error("f-g", std::move(r).error().context("f"));
    co_return false;
  }
  co_return true;
}"""),
    "other_condition": ("ok", """Task<Result<void>> f() {
  auto r = co_await g();
  if (!r.error().find<Refused>()) co_return fail(std::move(r).error());
  co_return Result<void>{};
}"""),
    "comments_and_strings": ("ok", """// if (!r) return std::unexpected(std::move(r).error().context("c"));
/* if (!r) return fail(r.error()); */
const char* kText = "if (!r) return fail(r.error());";
const char* kRaw = R"(if (!r) return fail(r.error());)";"""),
}


def main():
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        for name, (_, code) in CASES.items():
            (pathlib.Path(work) / f"{name}.cpp").write_text(code + "\n")
        run = subprocess.run([sys.executable, str(CHECK), work], capture_output=True, text=True)
        print(run.stdout, end="")
        for name, (expected, _) in sorted(CASES.items()):
            got = "bad" if f"/{name}.cpp:" in run.stdout else "ok"
            print(f"{'ok  ' if got == expected else 'FAIL'} {name}: expected {expected}, got {got}")
            failures += got != expected
        if run.returncode != 1:
            print(f"FAIL: the check exited with {run.returncode}: {run.stderr}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
