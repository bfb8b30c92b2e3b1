/*
 * Tests the two session components and the query writers. MemorySessionStore numbers calls per
 * session from zero and keeps the latest 64 calls per session; it holds at most 256 sessions and
 * evicts the least recently used, where registering and querying both count as use.
 * PromptSessionInferer joins a call to an earlier session when a remembered prompt is a prefix of
 * the new one, with roles compared too, and it remembers only a bounded number of prompts. With no
 * store installed the queries return empty lists, and the writers emit compact JSON.
 */
#include "engine/recording/session_registry.hpp"

#include <gtest/gtest.h>

#include <set>

#include "core/records/content_part.hpp"

namespace welko::engine {
namespace {

// Role defaults to User, so the prefix tests only name a role where it matters.
core::LanguageModelPromptMessage msg(std::string text, core::Role role = core::Role::User) {
  core::LanguageModelPromptMessage m;
  m.role = role;
  m.content.push_back(core::ContentPart(core::ContentPart::Text{std::move(text), std::nullopt}));
  return m;
}

using Prompt = std::vector<core::LanguageModelPromptMessage>;

TEST(SessionStore, StepsCountPerSessionAndKeepTheLast64Calls) {
  MemorySessionStore store;
  for (int i = 0; i < 3; ++i)
    store.register_session_call("a", "call-x-" + std::to_string(i), SessionSource::Explicit);
  // Without a call id the store generates one beginning with call-, and a new session starts at
  // step 0.
  const auto b = store.register_session_call("b", std::nullopt, SessionSource::Inferred);
  EXPECT_EQ(b.step, 0u);
  EXPECT_TRUE(b.call_id.starts_with("call-")) << b.call_id;
  const auto a = store.calls("a");
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[2].call_id, "call-x-2");
  EXPECT_EQ(a[2].step, 2u);
  // Steps 3 to 64 bring the session to 65 calls; the oldest, step 0, is dropped, leaving steps 1
  // to 64.
  for (int i = 3; i < 65; ++i)
    store.register_session_call("a", std::nullopt, SessionSource::Inferred);
  const auto kept = store.calls("a");
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front().step, 1u);
  EXPECT_EQ(kept.back().step, 64u);
  // The source a session was created with stays.
  for (const auto& v : store.list()) {
    EXPECT_EQ(v.source, v.session_id == "a" ? SessionSource::Explicit : SessionSource::Inferred);
  }
  EXPECT_TRUE(store.calls("unknown").empty());
}

TEST(SessionStore, LeastRecentlyUsedSessionIsEvicted) {
  MemorySessionStore store;
  // Fills the store to its 256-session limit; s0 is the least recently used until the query below
  // touches it, so the next new session evicts s1 instead.
  for (int i = 0; i < 256; ++i) {
    store.register_session_call("s" + std::to_string(i), std::nullopt, SessionSource::Explicit);
  }
  store.calls("s0");  // a query counts as use
  store.register_session_call("new", std::nullopt, SessionSource::Explicit);
  std::set<std::string> ids;
  for (const auto& v : store.list()) ids.insert(v.session_id);
  EXPECT_EQ(ids.size(), 256u);
  EXPECT_TRUE(ids.contains("s0"));
  EXPECT_FALSE(ids.contains("s1"));
  EXPECT_TRUE(ids.contains("new"));
}

TEST(SessionInferer, PrefixesJoinSessions) {
  // With inference on, an unnamed prompt starts a session whose generated id begins auto-call-,
  // and a later prompt that extends it (A, then A B C) gets the same id.
  PromptSessionInferer inferer(true);
  const auto first = inferer.resolve(std::nullopt, {msg("A")});
  ASSERT_TRUE(first && first->inferred);
  EXPECT_TRUE(first->session_id.starts_with("auto-call-")) << first->session_id;
  const auto longer =
      inferer.resolve(std::nullopt, {msg("A"), msg("B", core::Role::Assistant), msg("C")});
  EXPECT_EQ(longer->session_id, first->session_id);
  const auto other = inferer.resolve(std::nullopt, {msg("X")});
  EXPECT_NE(other->session_id, first->session_id);
  // A role change breaks the prefix.
  const auto role = inferer.resolve(std::nullopt, {msg("X", core::Role::System)});
  EXPECT_NE(role->session_id, other->session_id);
}

TEST(SessionInferer, ExplicitIdWinsAndIsRemembered) {
  // In both modes an explicit id comes back as given and not inferred; only an enabled inferer
  // links the later, longer prompt to it, and a disabled one resolves nothing without an explicit
  // id.
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    PromptSessionInferer inferer(enabled);
    const auto named = inferer.resolve(std::string("named"), {msg("A")});
    ASSERT_TRUE(named.has_value());
    EXPECT_EQ(named->session_id, "named");
    EXPECT_FALSE(named->inferred);
    const auto next = inferer.resolve(std::nullopt, {msg("A"), msg("B")});
    if (enabled) {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->session_id, "named");
      EXPECT_TRUE(next->inferred);
    } else {
      EXPECT_FALSE(next.has_value());
    }
  }
}

TEST(SessionInferer, EmptyPromptIsAPrefixOfEveryPromptAndMemoryIsBounded) {
  PromptSessionInferer inferer(true);
  // Naming the empty prompt e makes any later unnamed prompt join e, because an empty prompt is a
  // prefix of every prompt.
  const auto empty = inferer.resolve(std::string("e"), {});
  EXPECT_EQ(inferer.resolve(std::nullopt, {msg("anything")})->session_id, "e");
  // 64 newer prompts push the remembered empty prompt out.
  for (int i = 0; i < 64; ++i)
    inferer.resolve(std::nullopt, {msg("z" + std::to_string(i)), msg("q")});
  EXPECT_NE(inferer.resolve(std::nullopt, {msg("fresh")})->session_id, "e");
}

TEST(SessionQueries, WrittenAsCompactJsonAndEmptyWithoutAStore) {
  // With no store installed both queries return empty lists, written as []; session views nest
  // their calls and write the source by its enumerator name.
  set_session_store(nullptr);
  EXPECT_EQ(write_session_views(query_list_sessions()), "[]");
  EXPECT_EQ(write_session_calls(query_session_calls("s")), "[]");
  std::vector<SessionCall> calls{{"call-1-2", 3, "2026-01-01T00:00:00.000Z"}};
  EXPECT_EQ(write_session_calls(calls),
            R"([{"call_id":"call-1-2","step":3,"recorded_at":"2026-01-01T00:00:00.000Z"}])");
  EXPECT_EQ(write_session_views({SessionView{"s", SessionSource::Inferred, calls}}),
            R"([{"session_id":"s","source":"Inferred","calls":[{"call_id":"call-1-2","step":3,)"
            R"("recorded_at":"2026-01-01T00:00:00.000Z"}]}])");
}

}  // namespace
}  // namespace welko::engine
