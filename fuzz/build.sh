#!/usr/bin/env bash
# Builds the fuzzers with clang's libFuzzer, AddressSanitizer and UBSan into build/fuzz/:
# json_fuzz (the JSON core), sse_fuzz (the SSE framer against a plain reference), openai_fuzz
# (the OpenAI chat-completions whole-response and stream-chunk readers) and providers_fuzz (the
# same readers of the Anthropic, Gemini/Vertex, Bedrock, xAI, Mistral and Cohere adapters, and the
# AWS event-stream decoder). Asio is used header-only.
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${OUT:-build/fuzz}
mkdir -p "$OUT"
CXX=${CXX:-clang++-14}
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -Isrc -Itests/cpp -DBOOST_JSON_NO_LIB -DBOOST_ALL_NO_LIB)
JSON=(fuzz/boost_json_src.cpp src/core/json/*.cpp src/core/core_error.cpp src/core/runtime/thread_owned.cpp)
TEXT=(src/core/text/*.cpp src/transport/request/exchange_text.cpp)
# clang 14 cannot assemble a coroutine built with UBSan ("Cannot represent a difference across
# sections"): the part-stream driver, the one coroutine file the readers link, gets ASan only.
SSE_PART_OBJ=$OUT/sse_part_stream.o
$CXX -std=c++20 -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address -Isrc \
  -DBOOST_JSON_NO_LIB -DBOOST_ALL_NO_LIB -c src/providers/sse_part_stream.cpp -o "$SSE_PART_OBJ"
build() {
  local name=$1
  shift
  if [ -n "${ONLY:-}" ] && [ "$ONLY" != "$name" ]; then return; fi
  $CXX "${FLAGS[@]}" "$@" -o "$OUT/$name"
  echo "$OUT/$name"
}
build json_fuzz fuzz/json_fuzz.cpp "${JSON[@]}" src/core/records/*.cpp src/core/runtime/prefault.cpp
build sse_fuzz fuzz/sse_fuzz.cpp "${JSON[@]}" "${TEXT[@]}" src/transport/stream/sse_decoder.cpp
build openai_fuzz fuzz/openai_fuzz.cpp "${JSON[@]}" "${TEXT[@]}" src/core/records/*.cpp src/core/runtime/prefault.cpp \
  src/core/time/*.cpp src/transport/stream/sse_decoder.cpp src/transport/request/api_error.cpp \
  src/transport/request/http_date.cpp src/providers/openai/chat_response.cpp \
  src/providers/openai/chat_stream.cpp src/providers/openai/chat_wire.cpp \
  src/providers/openai/chat_wire_text.cpp "$SSE_PART_OBJ"
build providers_fuzz fuzz/providers_fuzz.cpp "${JSON[@]}" "${TEXT[@]}" src/core/records/*.cpp src/core/runtime/prefault.cpp \
  src/core/time/*.cpp src/transport/stream/sse_decoder.cpp src/transport/request/api_error.cpp \
  src/transport/request/http_date.cpp "$SSE_PART_OBJ" \
  src/providers/anthropic/{wire,response_content,stream_events,usage_mapping,provider_tools,json_conversions}.cpp \
  src/providers/google/{gemini_wire,gemini_response,gemini_stream}.cpp \
  src/providers/aws/event_stream.cpp \
  src/providers/bedrock/{converse_response,converse_result,converse_stream,bedrock_mapping}.cpp \
  src/providers/chat_chunk_state.cpp src/providers/xai/{xai_wire,xai_response,xai_stream,xai_timestamp}.cpp \
  src/providers/mistral/{mistral_wire,mistral_response,mistral_stream}.cpp \
  src/providers/cohere/{chat_wire,chat_response,chat_stream,whole_count}.cpp \
  src/providers/openai/{chat_response,chat_messages,chat_wire,chat_wire_text}.cpp -lz
