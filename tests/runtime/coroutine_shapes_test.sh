#!/usr/bin/env bash
# scripts/check-coroutine-shapes on small snippets: each named case is its own
# file and must be reported (bad) or pass (ok).
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-coroutine-shapes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Every case is written first; one run of the check then reports on all.
declare -A expected=()
expect() {  # name, bad|ok, code
  printf '%s\n' "$3" >"$work/$1.cpp"
  expected[$1]=$2
}

expect while_condition bad 'Task<void> f(Rx rx) {
  while (co_await rx.changed()) seen(rx);
}'
expect while_declaration bad 'Task<void> f(Rx& rx) {
  while (auto v = co_await rx.recv()) use(*v);
}'
expect do_while_condition bad 'Task<void> f(Rx& rx) {
  do { step(); } while (co_await rx.changed());
}'
expect for_condition bad 'Task<void> f(Rx& rx) {
  for (int i = 0; co_await rx.more(i); ++i) step();
}'
expect nested_in_condition bad 'Task<void> f(Rx& rx) {
  while (!(co_await rx.changed())) {
  }
}'
expect loop_then_await_in_body ok 'Task<void> f(Rx& rx) {
  while (true) {
    auto v = co_await rx.recv();
    if (!v) break;
    for (int i = 0; i < 3; ++i) co_await step(i);
  }
}'
expect braced_list_argument bad 'Task<void> f(Pool& p, std::string key) {
  auto rows = co_await p.fetch_all("SELECT v FROM t WHERE k = ?", {key});
}'
expect braced_list_on_next_line bad 'Task<void> f(Pool& p, std::string key) {
  auto rows = co_await p.fetch_all("SELECT v FROM t WHERE k = ?",
                                   {key});
}'
expect designated_aggregate bad 'Task<void> f() {
  auto pool = co_await Pool::connect(options, {.max_connections = 1});
}'
expect named_list ok 'Task<void> f(Pool& p, std::string key) {
  std::vector<Value> params{key};
  auto rows = co_await p.fetch_all("SELECT v FROM t WHERE k = ?", std::move(params));
  if (!rows) {
    co_return;
  }
}'
expect init_capture_in_await bad 'Task<void> f(std::string s) {
  auto r = co_await spawn_blocking([s = std::move(s)] { return s.size(); });
}'
expect copy_default_in_await bad 'Task<void> f(std::string s) {
  auto r = co_await spawn_blocking([=] { return s.size(); });
}'
expect reference_captures_in_await ok 'Task<void> f(std::string s, Gate* g) {
  auto r = co_await spawn_blocking([&s, g] { return s.size(); });
  auto q = co_await spawn_blocking([&] { return s.size(); });
}'
expect initiation_copying_capture bad 'Task<void> f(std::shared_ptr<Node> node) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [node](auto handler) { node->arm(std::move(handler)); }, asio::use_awaitable);
}'
expect initiation_capturing_this ok 'Task<void> Child::f() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) { arm(std::move(handler)); }, asio::use_awaitable);
}'
expect lambda_coroutine_run_in_place bad 'void f(std::shared_ptr<State> st) {
  runtime::spawn([st]() -> runtime::Task<void> { co_await st->run(); }());
}'
expect captureless_lambda_coroutine ok 'void f(Process p) {
  run([](Process p) -> runtime::Task<void> { co_await p.kill(); }(std::move(p)));
}'
expect rules_in_comments ok '// GCC 12: no `while (co_await x)`, no `co_await f({a})`.
Task<void> f() { co_return; }'
expect url_in_string ok 'Task<void> f(Http& h) {
  auto r = co_await h.get("http://localhost/a");
  g({1, 2});
}'

status=0
out=$("$check" "$work") || status=$?
failures=0
for name in $(printf '%s\n' "${!expected[@]}" | sort); do
  got=ok
  [[ $out == *"/$name.cpp:"* ]] && got=bad
  if [[ $got == "${expected[$name]}" ]]; then
    echo "ok   $name"
  else
    echo "FAIL $name: expected ${expected[$name]}, got $got"
    failures=$((failures + 1))
  fi
done
echo "$out"
[[ $status == 1 ]] || { echo "FAIL: the check exited with $status"; failures=$((failures + 1)); }
((failures == 0))
