// SPDX-License-Identifier: GPL-2.0-or-later
// The station's outbox, for any store on another machine: each run is committed to the
// station's own SQLite file first (the same tables, and the outbox table of the runs that wait
// with why), then forwarded, keyed on its UUID: a store that cannot be reached loses nothing,
// and a run forwarded twice is one row. A remote backend gives only what it does there.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/run_store.h"

namespace adda {

// A store on another machine, as the outbox forwards to it.
class RemoteStore {
  public:
    virtual ~RemoteStore() = default;
    RemoteStore() = default;
    RemoteStore(const RemoteStore&) = delete;
    RemoteStore& operator=(const RemoteStore&) = delete;

    // The target as it may be shown: with no password.
    virtual std::string shown() const = 0;
    // The target as each run made for it keeps it in the outbox: without its secrets, so that
    // a sync forwards the run to this store alone.
    virtual std::string kept() const = 0;
    // Connected, its tables made or up to date; false with one line that names it.
    virtual bool connect(std::string& why) = 0;
    // The runs in one transaction there, all or none: each inserted, or updated while the
    // store holds it running (a finished run is never taken back), with its figures and
    // readings. A run it takes is numbered there, under its unit's lock, when it first takes
    // it: its attempt is set to the store's. False with why.
    virtual bool put_runs(std::vector<StoredRun>& runs, std::string& why) = 0;
    // Why this station can reach no such store at all (its client library is missing), or
    // "": a run that waits for it then fails its keeping until that is mended.
    virtual std::string unreachable() const { return ""; }
    virtual bool history(const std::string& serial, const std::string& part,
                         std::vector<StoredRun>& runs, std::string& error) = 0;
    virtual bool select_runs(const RunSelection& selection, std::vector<StoredRun>& runs,
                             std::string& error) = 0;
    // As RunStore::each_selected_run.
    virtual bool each_selected_run(const RunSelection& selection,
                                   const std::function<bool(const StoredRun&)>& each,
                                   std::string& error) = 0;
};

// The store remote, through the outbox in the SQLite file outbox (made or brought up to
// date). Null with a one-line error when the outbox cannot be opened; a remote that cannot be
// reached is no error here (the runs wait).
std::unique_ptr<RunStore> open_through_outbox(std::unique_ptr<RemoteStore> remote,
                                              const std::string& outbox, std::string& error);

}  // namespace adda
