#!/usr/bin/env bash
# Exits 0 when this machine's compiler can build and run a program with AddressSanitizer and
# UndefinedBehaviorSanitizer (some kernels and containers cannot run ASan's shadow memory).
set -u
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'int main(){ int a[2] = {1, 2}; return a[0] - 1; }\n' > "$dir/t.cxx"
${CXX:-g++} -fsanitize=address,undefined "$dir/t.cxx" -o "$dir/t" >/dev/null 2>&1 && "$dir/t" >/dev/null 2>&1
