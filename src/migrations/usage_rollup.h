// The observability read path, a schema step of its own
// ("observability_indexes"): the rollup of span usage per minute with the
// triggers that keep it, its refill, and the indexes the observability
// views read through.
//
// The usage, activity and statistics views sum over every span and trace;
// over a large file a plain scan costs hundreds of milliseconds. This block
// keeps what they read small and at hand:
//
// span_usage_minutes: the spans that the token and tool figures count,
// summed per minute of their stored start time (its first 16 characters,
// "YYYY-MM-DD HH:MM") and per grouping key. A model call ("llm") with input
// tokens counts for usage: its row carries DATE(start_time) ("" when SQLite
// derives none), its thread and task id ("" with has_* 0 for NULL) and its
// token sums. A model call with only output tokens (has_input 0) and a tool
// call count only for the activity summary, under the minute alone. Four
// triggers keep the table equal to the sums over spans for every insert,
// update and delete (spans must therefore never be written with INSERT OR
// REPLACE, whose deletes fire no trigger). Readers take whole minutes from
// here and the rows of the minutes cut by a time bound from spans itself: a
// stored time whose first 16 characters sort after those of the bound sorts
// after the bound, so both parts together select exactly what a condition on
// spans.start_time would.
//
// On a file that has the table but not yet the last trigger (a first start,
// or one cut short) the table is refilled from spans before the triggers are
// made; afterwards only the triggers write it.
#pragma once

#include "migrations/schema.h"

namespace tolvex::migrations {

// The step "observability_indexes": the rollup's table (made first), its
// refill from every stored span when the triggers do not keep it yet, its
// triggers (the last one made last) and the views' indexes.
MigrationStep ObservabilityIndexesStep();

}  // namespace tolvex::migrations
