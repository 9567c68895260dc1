#include "shell/memory/migrations.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace shell::memory {

namespace {

constexpr std::string_view kInit = R"sql(-- Memoria persistente del agente: facts (clave/valor por sujeto) + messages (historial chat).

CREATE TABLE IF NOT EXISTS facts (
    agent_id   TEXT NOT NULL,
    subject    TEXT NOT NULL,
    key        TEXT NOT NULL,
    value      TEXT NOT NULL,
    updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (agent_id, subject, key)
);

CREATE TABLE IF NOT EXISTS messages (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    agent_id   TEXT NOT NULL,
    room_id    TEXT NOT NULL,
    role       TEXT NOT NULL,
    content    TEXT NOT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_messages_room ON messages(agent_id, room_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_facts_subject ON facts(agent_id, subject);
)sql";

constexpr Migration kMigrations[] = {
    {"migrations/001_init.sql", kInit},
};

bool tolerated(const core::Error& e) {
  const std::string& m = e.Message();
  return m.find("duplicate column") != std::string::npos ||
         m.find("already exists") != std::string::npos;
}

}  // namespace

std::span<const Migration> EmbeddedMigrations() { return kMigrations; }

core::Status applyMigrations(core::Database& db, std::span<const Migration> migrations) {
  std::vector<const Migration*> ordered;
  ordered.reserve(migrations.size());
  for (const auto& m : migrations) ordered.push_back(&m);
  std::sort(ordered.begin(), ordered.end(),
            [](const Migration* a, const Migration* b) { return a->Name < b->Name; });
  for (const Migration* m : ordered) {
    // One commit for the whole script: each statement on its own is a commit and an fsync,
    // and a hundred agents creating their databases one after the other at start-up waited
    // seconds for the disk. A script that fails inside the transaction is rolled back and
    // run again statement by statement, where the tolerated errors keep their meaning.
    if (auto tx = db.Begin()) {
      if (db.Exec(m->SQL) && tx->Commit()) continue;
      if (tx->Active()) (void)tx->Rollback();
    }
    auto st = db.Exec(m->SQL);
    if (!st && !tolerated(st.error())) {
      return core::Wrap(fmt::format("migrate {}", m->Name), st.error());
    }
  }
  return core::Ok();
}

}  // namespace shell::memory
