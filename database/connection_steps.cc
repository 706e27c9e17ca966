// A connection's statements in steps, through the client library's non-blocking calls.
#include <mysql.h>

#include <optional>
#include <utility>

#include "database/connection.h"
#include "database/prepared.h"

namespace metacached::database {

// Tries the text form first and falls back to a prepared statement when interpolate() gives
// nullopt. Library calls that finish without waiting chain straight on: a prepare that returns 0
// at once goes through stepStart() into execute(), so a single beginStart() can run the whole
// start and return 0.
int Connection::beginStart(std::string_view statement, std::span<const int64_t> arguments) {
  lastErrorNumber = 0;
  stepOutcome = {};
  if (settings.interpolateParams) {
    if (std::optional<std::string> text = interpolate(statement, arguments, packetLimit)) {
      // The added 1 is the command byte: a text of 9 bytes is checked as a packet of 10.
      if (Status fits = fitsPacket(1 + static_cast<int64_t>(text->size())); !fits) return endStart(fits);
      stepStatement = std::move(*text);
      stepUnderWay = Step::querying;
      return stepStart(mysql_real_query_start(&stepReturn, mysql.get(), stepStatement.data(), stepStatement.size()));
    }
  }
  // Kept for the whole start: the library may send from it after this call returns.
  stepStatement.assign(statement);
  // Copied because execution may begin in a later continueStart(), when the caller's span may no
  // longer be valid.
  stepArguments.assign(arguments.begin(), arguments.end());
  if (auto found = prepared.find(statement); found != prepared.end()) return execute(*found->second);
  Result<std::unique_ptr<Prepared>> made = newStatement(statement);
  if (!made) return endStart(Error{made.error()});
  beingPrepared = std::move(made.value());
  stepUnderWay = Step::preparing;
  return stepStart(mysql_stmt_prepare_start(&stepReturn, beingPrepared->statement.get(), stepStatement.data(),
                                            stepStatement.size()));
}

int Connection::continueStart(int events) {
  switch (stepUnderWay) {
    case Step::preparing:
      return stepStart(mysql_stmt_prepare_cont(&stepReturn, beingPrepared->statement.get(), events));
    case Step::executing:
      return stepStart(mysql_stmt_execute_cont(&stepReturn, executing->statement.get(), events));
    case Step::querying:
      return stepStart(mysql_real_query_cont(&stepReturn, mysql.get(), events));
    default:
      return 0;
  }
}

// Takes what a library call returned: nonzero means it still waits, and stepReturn is not yet
// meaningful; 0 means it has finished and stepReturn holds its result.
int Connection::stepStart(int events) {
  if (events != 0) return events;  // the call waits
  switch (stepUnderWay) {
    case Step::preparing: {
      // Ownership passes to afterPrepare() here, so beingPrepared is null from now on and
      // execution goes through the returned pointer.
      Result<Prepared*> kept = afterPrepare(stepReturn, stepStatement, std::move(beingPrepared));
      if (!kept) return endStart(Error{kept.error()});
      return execute(*kept.value());
    }
    case Step::executing:
      return endStart(afterExecute(stepReturn, *executing, stepStatement));
    case Step::querying:
      return endStart(afterQuery(stepReturn));
    default:
      return 0;
  }
}

int Connection::execute(Prepared& p) {
  if (Status ready = beforeExecute(p, stepStatement, stepArguments); !ready) return endStart(ready);
  stepUnderWay = Step::executing;
  // Must be set before the library call, since stepStart() dereferences it immediately when the
  // execute finishes without waiting.
  executing = &p;
  return stepStart(mysql_stmt_execute_start(&stepReturn, p.statement.get()));
}

// Returns 0, the "no events" answer, so that callers can end a start and report it in one return.
int Connection::endStart(Status outcome) {
  stepUnderWay = Step::none;
  executing = nullptr;
  beingPrepared.reset();
  stepOutcome = std::move(outcome);
  return 0;
}

int Connection::beginFetch() {
  fetchError.clear();
  if (current) {
    // Without binds the fetch ends with no library call; clearing current keeps the next
    // beginFetch() out of this branch.
    if (current->binds.empty()) {
      current = nullptr;
      fetched = Fetch::end;
      return 0;
    }
    stepUnderWay = Step::fetchingPrepared;
    return stepFetch(mysql_stmt_fetch_start(&stepReturn, current->statement.get()));
  }
  if (textResult) {
    stepUnderWay = Step::fetchingText;
    return stepFetch(mysql_fetch_row_start(&stepRow, textResult.get()));
  }
  fetched = Fetch::end;
  return 0;
}

int Connection::continueFetch(int events) {
  switch (stepUnderWay) {
    case Step::fetchingPrepared:
      return stepFetch(mysql_stmt_fetch_cont(&stepReturn, current->statement.get(), events));
    case Step::fetchingText:
      return stepFetch(mysql_fetch_row_cont(&stepRow, textResult.get(), events));
    default:
      return 0;
  }
}

int Connection::stepFetch(int events) {
  if (events != 0) return events;
  // Reset before the row is handled, so a stray continueFetch() afterwards returns 0 without
  // calling the library.
  Step was = std::exchange(stepUnderWay, Step::none);
  fetched = was == Step::fetchingPrepared ? afterFetchPrepared(stepReturn, &fetchError)
                                          : afterFetchText(stepRow, &fetchError, true);
  return 0;
}

// Writes `error` only for a failed fetch; after a row or the end it keeps its old content.
Connection::Fetch Connection::fetchOutcome(std::string* error) const {
  if (fetched == Fetch::failed) *error = fetchError;
  return fetched;
}

}  // namespace metacached::database
