#ifndef KIVOZEB_SENSOR_RULE_STATE_REPAIR_H
#define KIVOZEB_SENSOR_RULE_STATE_REPAIR_H

namespace KIVO::IPS {

/// When repairRuleState() rebuilds rule files it finds out of step with
/// the tables.
enum class RebuildAt {
  /// At once, from the ruleset tarball on disk: for the paths that hand
  /// the rule files to the engine next (a restart, a web API write, a
  /// restore).
  Now,
  /// Left to the engine start's signature build, which follows (it tries a
  /// ruleset update first): the rebuild is marked by the missing build
  /// marker.
  NextBuild,
};

/// Repairs what interrupted work left in the rule files, their settings and
/// the tables, before anything reads or changes them again. Every path that
/// hands rule files to the engine calls it first: the engine start's
/// preparation, a start or restart of the engine, a web API write, a backup
/// restore. Takes the update lock for its work (waiting for another holder;
/// a hold of the caller's own thread nests).
///
/// In order:
/// 1. staging folders of killed ruleset unpackings are removed;
/// 2. an interrupted backup restore is finished: its settings, tables and
///    rule files all old or all new (finishInterruptedRestore()); its work
///    folder goes;
/// 3. the undo state of killed policy changes is rolled back
///    (SignatureManager::rollBackInterruptedChange()), or only dropped when
///    the rule files are rebuilt anyway; a state that cannot be used leads
///    to that rebuild;
/// 4. with the build marker missing (a step above removed it, or it was
///    never written), the rule files are rebuilt from the tables (`Now`) or
///    left to the build that follows (`NextBuild`).
/// Nothing to do (the usual case) costs a few file checks and no database.
/// True when step 2 finished an interrupted restore: the settings files are
/// then those it put back or kept, and whoever read them before the repair
/// reads them again. Throws the IPSException family when a step fails for a
/// reason that may pass (the database cannot be reached, a file cannot be
/// written); what was left then stays for the next try.
bool repairRuleState(RebuildAt when);

/// Rebuilds the rule files and the signature table from the ruleset
/// tarball on disk and gives every stored policy its copies (the reset
/// that the engine start falls back on), then writes the build marker.
/// Throws IPSSystemException "Failed to rebuild the rule files" (logged)
/// when a step fails; the build marker then stays absent.
void rebuildRuleFilesFromTables();

}  // namespace KIVO::IPS

#endif
