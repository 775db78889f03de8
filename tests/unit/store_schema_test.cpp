// SPDX-License-Identifier: GPL-2.0-or-later
// The one schema of every store: the tables a store is made with are those it lists, a run's
// every field goes to its column and comes back, and docs/STORE.md pictures it as it is.
#include "store/store_schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "formats/number_text.h"
#include "measurements/measurements.h"
#include "store/postgres_store.h"
#include "store/sqlite_runs.h"
#include "tests/support/temp_dir.h"

namespace adda {
namespace {

std::vector<std::string> columns_in_file(sqlite3* db, const std::string& table) {
    std::vector<std::string> names;
    sqlite3_stmt* info = nullptr;
    const std::string sql = "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid";
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &info, nullptr), SQLITE_OK);
    while (sqlite3_step(info) == SQLITE_ROW) {
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info, 0)));
    }
    sqlite3_finalize(info);
    return names;
}

TEST(StoreSchema, AStoreMadeNewAndOneMigratedStepByStepHaveTheTablesItLists) {
    TempDir dir("adda-schema");
    // Made by the store itself, and made by each step in turn from version 1's tables.
    const std::string made = dir.path() + "/made.db";
    const std::string stepped = dir.path() + "/stepped.db";
    std::string error;
    ASSERT_NE(open_store({made, ""}, error), nullptr) << error;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(stepped.c_str(), &db), SQLITE_OK);
        for (const std::string& statement : migration_step(sqlite_dialect(), 1)) {
            ASSERT_EQ(sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
                << statement;
        }
        sqlite3_close(db);
    }
    ASSERT_NE(open_store({stepped, ""}, error), nullptr) << error;
    for (const std::string& path : {made, stepped}) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        for (const TableSpec& table : store_tables()) {
            std::vector<std::string> listed;
            for (const ColumnSpec& column : table.columns) {
                listed.emplace_back(column.name);
            }
            EXPECT_EQ(columns_in_file(db, table.name), listed) << path << " " << table.name;
        }
        for (const ViewSpec& view : store_views()) {
            const std::vector<std::string> listed(view.columns.begin(), view.columns.end());
            EXPECT_EQ(columns_in_file(db, view.name), listed) << path << " " << view.name;
        }
        sqlite3_close(db);
    }
}

TEST(StoreSchema, TheViewsReadTheFiguresTheRunsKeepByTheirNames) {
    // Each measurement's point and limits as the line's figures take them, and each figure a
    // check judges as the Pareto counts it.
    std::string points;
    std::string failures;
    for (const ViewSpec& view : store_views()) {
        const std::string sql = view.select(sqlite_dialect());
        points += std::string(view.name) == "measurement_points" ? sql : "";
        failures += std::string(view.name) == "failed_checks" ? sql : "";
    }
    for (const CheckRow& check : user_checks()) {
        const std::string row = std::string("('") + check.name + "', '" + point_figure_name(check) +
                                "', '" + limit_figure_name(check) + "')";
        EXPECT_NE(points.find(row), std::string::npos) << row;
    }
    for (const FigureRow& figure : kFigures) {
        if (figure.check != nullptr) {
            EXPECT_NE(failures.find(std::string("('") + figure.name + "', '" + figure.check),
                      std::string::npos)
                << figure.name;
        }
    }
    // The sensor's range, which every run is checked against.
    const CheckLimits sensor = kChecks[0].given(RunLimits{});
    EXPECT_NE(failures.find("s.value < " + shortest(*sensor.limit->lo, 6) + " OR s.value > " +
                            shortest(*sensor.limit->hi, 6)),
              std::string::npos);
}

TEST(StoreSchema, EveryFieldOfARunGoesToItsColumnAndComesBack) {
    StoredRun run;
    run.uuid = "0b5c4f9e-3a1d-4c2e-9f7a-1d2e3f4a5b6c";
    run.started_unix_ms = 1766660000000;
    run.ended_unix_ms = 1766660000600;
    run.station = "bench-1";
    run.host = "host-1";
    run.operator_name = "ada";
    run.program = "adda_test";
    run.version = "1.1.0";
    run.simulated = true;
    run.slot = "0000:01:04.0";
    run.io_base = 0xE000;
    run.irq = 11;
    run.serial = "SN-1";
    run.part = "P-1";
    run.lot = "L-1";
    run.attempt = 3;
    run.verdict = "fail";
    run.error = "a line";
    run.command = "adda_test --samples 3";
    run.readings = 5000000000ULL;
    run.limit_set_id = "set";
    run.limit_set_version = "2";
    run.limit_set_hash = "ab";
    run.batch_id = "1b5c4f9e-3a1d-4c2e-9f7a-1d2e3f4a5b6c";
    const std::vector<SqlValue> values = run_values(run);
    ASSERT_EQ(values.size(), run_column_types().size());
    const StoredRun back = run_of_values(values);
    EXPECT_EQ(run_values(back), values);
    EXPECT_TRUE(back.simulated);
    EXPECT_EQ(back.readings, run.readings);
    EXPECT_EQ(back.batch_id, run.batch_id);
    // Empty text and an empty optional are NULL, and come back so.
    const StoredRun bare = run_of_values(run_values(StoredRun{}));
    EXPECT_EQ(run_values(bare), run_values(StoredRun{}));
    EXPECT_FALSE(bare.irq.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(run_values(StoredRun{})[5]));

    const StoredFigure figure{"noise", 3, std::nullopt, 16, 1, 15, "counts", "marginal"};
    const StoredFigure figure_back = figure_of_values(figure_values(4, figure));
    EXPECT_EQ(figure_values(4, figure_back), figure_values(4, figure));
}

TEST(StoreSchema, TheDocumentsPictureIsTheSchemas) {
    std::ifstream file(std::string(ADDA_FIXTURES) + "/../../docs/STORE.md");
    ASSERT_TRUE(file) << "docs/STORE.md";
    std::stringstream text;
    text << file.rdbuf();
    const std::string doc = text.str();
    const std::string heading =
        "## The tables (schema version " + std::to_string(kStoreSchemaVersion) + ")";
    const std::size_t at = doc.find(heading);
    ASSERT_NE(at, std::string::npos) << heading;
    const std::size_t open = doc.find("```\n", at);
    const std::size_t close = doc.find("\n```", open + 4);
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(doc.substr(open + 4, close - open - 4),
              schema_picture({&sqlite_dialect(), &postgres_dialect()}))
        << "docs/STORE.md's picture of the tables is not the schema's: write it again from "
           "schema_picture()";
}

}  // namespace
}  // namespace adda
