#ifndef KIVOZEB_WEBAPI_SIGNATURE_HANDLER_H
#define KIVOZEB_WEBAPI_SIGNATURE_HANDLER_H

#include <json/json.h>

#include <functional>

#include "platform/webapi.h"
#include "utils/error.h"
#include "utils/update_lock.h"

namespace KIVO::IPS {
class SuricataConf;
}

namespace KIVO {

/// Serves one request of the "KIVO.ZEB.Signature" API family: one object
/// per call of one method, on the entry function's stack. Answers through
/// the response (SetSuccess with the method's data, or SetError with a
/// null value): 117 for a failed step, 120 for an invalid parameter, 403 for
/// a failed database statement during "set", 410 while the update lock is
/// held elsewhere, 413 when "list" meets a classtype the database lacks.
/// Each method answers exactly once, after its last step: a step that fails
/// after the work succeeded (class pin, engine restart) answers its error,
/// never a success.
///
/// Write methods (add, set, update, delete, delete version 2) run in one
/// frame: the update lock is prepared, the request's objects built (engine
/// configuration, policy engine with its two database connections), the
/// parameters fetched, the lock taken (none is waited for: 410), what
/// interrupted work (a killed restore, policy change or update) left in the
/// rule files repaired, the whole request checked (120 on the first bad
/// parameter, before anything is changed), then the work done. A request beyond the request bounds
/// (request_bounds.h) is answered 120 by the entry function before any of
/// this. The objects are destroyed before the
/// answer is set, so the database connections are closed by then, and the
/// lock is released on every way out. The listings take no lock.
class SignatureHandler {
 public:
  SignatureHandler(APIRequest* request, APIResponse* response) : request(request), response(response) {}
  ~SignatureHandler() = default;
  SignatureHandler(const SignatureHandler&) = delete;
  SignatureHandler& operator=(const SignatureHandler&) = delete;

  // ---- Listings ---------------------------------------------------------

  /// {"signatures": [{"name", "enabled", "enabledCount", "totalCount"}]}
  /// for every classtype of the classification list, in name order. 413
  /// when the database lacks one of them (no partial list), 117 otherwise.
  void list();
  /// {"rules": the rules of the classtype "name"}. 120 when "name" is
  /// absent, not text, not a classtype name or a name the class table
  /// lacks; 117 for a failed query.
  void listRules();
  /// {"list": every policy}. 117 for a failed query.
  void listPolicy();
  /// {"signatures": [{"name", "description", "severity"}]}, the "others"
  /// entry first; the converter's code (117) when "classification.config"
  /// cannot be read.
  void listClassification();

  // ---- Policy writes ----------------------------------------------------

  /// One signature or filter policy: added, or updated with "force" true,
  /// or {"need_force": true} when it exists and "force" is not true (no
  /// policy changed). The sid's classtype gets a class policy when it has
  /// none; the engine is restarted when a policy changed.
  void addPolicy();
  /// The web UI's whole per-classtype selection; then the engine
  /// configuration is regenerated and the engine restarted. An empty
  /// selection succeeds without changing or restarting anything.
  void setPolicy();
  /// Replaces one policy by another (class, signature or filter policy);
  /// {"need_force": true} when the new one exists and "force" is not true.
  /// The old policy must exist. The engine is restarted when the stored
  /// action changed (not for a comment alone).
  void updatePolicy();
  /// Deletes one class, signature or filter policy; then regenerates the
  /// engine configuration and restarts the engine.
  void deletePolicy();
  /// Deletes lists of class policies and of signature or filter policies;
  /// every element is checked before the first is deleted.
  void deletePolicyV2();

 private:
  /// The body of a write method: builds its objects, fetches and checks its
  /// parameters (taking the lock through takeLock()), works, and returns
  /// the success data.
  using WriteBody = std::function<Json::Value(IPS::Utils::UpdateLock& lock)>;
  /// Which catch table answers: the one of "set" (403 for database
  /// failures) or the one of the other writes.
  enum class WriteErrors { Set, Other };

  /// The write frame around `body` (see the class comment).
  void runWrite(WriteErrors errors, const WriteBody& body);
  /// Takes the update lock without waiting; throws IPSUpdatingException
  /// "Failed to lock" when it is held elsewhere, IPSSystemException when
  /// its file cannot be opened. Then repairs what interrupted work left
  /// (repairRuleState(), rebuilding at once when needed); its failures pass
  /// through.
  static void takeLock(IPS::Utils::UpdateLock& lock);
  /// Fails (IPSSystemException "Failed to apply suricata config") before
  /// anything is changed when the engine configuration could not be
  /// regenerated afterwards: the template is unreadable, or the engine
  /// variables or the per-classtype settings (with the classification list)
  /// cannot be read.
  static void requireConfigurationReady(IPS::SuricataConf& conf);
  /// Regenerates "suricata.yaml"; throws IPSSystemException "Failed to
  /// apply suricata config" on failure.
  static void applyConfiguration(IPS::SuricataConf& conf);

  APIRequest* request;
  APIResponse* response;
  IPS::Utils::WEBAPI_ERR_IPS error = IPS::Utils::WEBAPI_ERR_IPS_NONE;
};

}  // namespace KIVO

#endif
