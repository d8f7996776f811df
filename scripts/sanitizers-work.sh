#!/usr/bin/env bash
# Exits 0 when this machine's compiler can build and run a program with AddressSanitizer and
# UndefinedBehaviorSanitizer (some kernels and containers cannot run ASan's shadow memory), or,
# with the argument "thread", with ThreadSanitizer (which some kernels' address layouts refuse).
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
if [ "${1:-}" = thread ]; then
  printf '#include <thread>\nint x; int main(){ std::thread t([]{ x = 1; }); t.join(); return x - 1; }\n' > "$dir/t.cxx"
  ${CXX:-g++} -fsanitize=thread -pthread "$dir/t.cxx" -o "$dir/t" >/dev/null 2>&1 && "$dir/t" >/dev/null 2>&1
  exit
fi
printf 'int main(){ int a[2] = {1, 2}; return a[0] - 1; }\n' > "$dir/t.cxx"
${CXX:-g++} -fsanitize=address,undefined "$dir/t.cxx" -o "$dir/t" >/dev/null 2>&1 && "$dir/t" >/dev/null 2>&1
