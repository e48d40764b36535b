#ifndef KIVOZEB_UTILS_PATHS_H
#define KIVOZEB_UTILS_PATHS_H

#include <string>

// Every fixed absolute path of the system is written once here, as the
// router has it, and reaches the file system only through resolvePath().
namespace KIVO::IPS::Paths {

// Package trees.
inline constexpr char kPackageDir[] = "/var/packages/Ormsgard";
inline constexpr char kEtcDir[] = "/var/packages/Ormsgard/etc";
inline constexpr char kTargetDir[] = "/var/packages/Ormsgard/target";
inline constexpr char kTargetLibDir[] = "/var/packages/Ormsgard/target/lib";
inline constexpr char kTargetEtcDir[] = "/var/packages/Ormsgard/target/etc";
inline constexpr char kUiTextDir[] = "/var/packages/Ormsgard/target/ui/texts/";
inline constexpr char kSchemaScript[] = "/var/packages/Ormsgard/target/schema/kivo_create_postgresql";

// Engine rules tree.
inline constexpr char kRulesTopDir[] = "/var/packages/Ormsgard/target/etc/rules/suricata";
inline constexpr char kRulesetDir[] = "/var/packages/Ormsgard/target/etc/rules/suricata/rules";
inline constexpr char kSignatureDir[] = "/var/packages/Ormsgard/target/etc/rules/suricata/signatures";

// Settings files.
inline constexpr char kSensorConf[] = "/var/packages/Ormsgard/etc/sensor.conf";
inline constexpr char kNotificationConf[] = "/var/packages/Ormsgard/etc/notification.conf";
inline constexpr char kUpdaterConf[] = "/var/packages/Ormsgard/etc/updater.conf";
inline constexpr char kUpdaterInfo[] = "/var/packages/Ormsgard/etc/updater.info";
inline constexpr char kVarConf[] = "/var/packages/Ormsgard/etc/var.conf";
inline constexpr char kSupportEtProModelConf[] = "/var/packages/Ormsgard/etc/support_etpro_model.conf";
inline constexpr char kBuildSignatureDatabaseMarker[] = "/var/packages/Ormsgard/etc/build_signature_database.conf";

// Event notification settings per classtype: the channels switched on and
// when each channel last sent a notification.
inline constexpr char kNotificationFilterConf[] = "/var/packages/Ormsgard/etc/notification_filter.conf";
inline constexpr char kNotificationInfo[] = "/var/packages/Ormsgard/etc/notification.info";

// Usage data: the counters, the search log, the owner's opt-in and the
// administrator's UI settings (whose statistics view counters are reset).
inline constexpr char kUdcCounter[] = "/var/packages/Ormsgard/etc/udc_counter";
inline constexpr char kUdcEventJson[] = "/var/packages/Ormsgard/etc/udc_event.json";
inline constexpr char kKivoInfoConf[] = "/etc/kivoinfo.conf";
inline constexpr char kAdminUserSettings[] = "/usr/kivo/etc/preference/admin/usersettings";

// Router files.
inline constexpr char kSysconfigClock[] = "/etc/sysconfig/clock";
inline constexpr char kTzTable[] = "/usr/share/zoneinfo/Timezone/tztable";
inline constexpr char kRouterInfo[] = "/etc.defaults/kivoinfo.conf";
inline constexpr char kNotificationFilterSettings[] = "/usr/kivo/etc/notification/notification_filter.settings";

// Database side files.
inline constexpr char kDatabaseDir[] = "/var/db/kivozeb-database";
inline constexpr char kCustomSignatureJson[] = "/var/db/kivozeb-database/custom_signature.json";
inline constexpr char kSignatureCsv[] = "/tmp/.kivozeb-signature.csv";

// Programs.
inline constexpr char kMv[] = "/bin/mv";
inline constexpr char kCp[] = "/bin/cp";
inline constexpr char kRm[] = "/bin/rm";
inline constexpr char kTar[] = "/bin/tar";
inline constexpr char kTouch[] = "/bin/touch";
inline constexpr char kMkdir[] = "/bin/mkdir";
inline constexpr char kWget[] = "/usr/bin/wget";
inline constexpr char kPsql[] = "/usr/bin/psql";
inline constexpr char kCreatedb[] = "/usr/bin/createdb";
inline constexpr char kDropdb[] = "/usr/bin/dropdb";
inline constexpr char kIptables[] = "/sbin/iptables";
// Replaces rules of a table in one transaction (its input file named as an
// argument).
inline constexpr char kIptablesRestore[] = "/sbin/iptables-restore";
inline constexpr char kStart[] = "/sbin/start";
inline constexpr char kStop[] = "/sbin/stop";
inline constexpr char kReload[] = "/sbin/reload";
// The router's tools whose output the package reads: the relay portal
// URL, the DDNS host names, the LAN interface names; and the interpreter
// with the package's storage report script.
inline constexpr char kRelayTool[] = "/usr/kivo/sbin/kivorelayd";
inline constexpr char kDdnsTool[] = "/usr/kivo/sbin/kivoddnsinfo";
inline constexpr char kNetTool[] = "/usr/kivo/sbin/kivonettool";
inline constexpr char kPython[] = "/usr/bin/python";
inline constexpr char kStorageInfoScript[] = "/var/packages/Ormsgard/target/scripts/kivozeb_storage_info.py";
// The ruleset's signature message list.
inline constexpr char kSidMsgMap[] = "/var/packages/Ormsgard/target/etc/rules/suricata/rules/sid-msg.map";

// Present while a reset of the database is pending or under way.
inline constexpr char kResetDatabaseMarker[] = "/tmp/.kivozeb_reset_signature_database";

// Held (flock) by every writer of policies, copies and rule files: the web
// API's policy writes answer "busy" while another holder has it.
inline constexpr char kUpdateLock[] = "/tmp/lock/lock_kivozeb_updating";

// The ruleset's classification list, copied beside the ruleset folder.
inline constexpr char kClassificationConfig[] = "/var/packages/Ormsgard/target/etc/rules/suricata/classification.config";

// The rules folder: the ruleset tarball on disk and the shipped per-classtype
// settings; the engine folder (kRulesTopDir) lies inside it.
inline constexpr char kRulesDir[] = "/var/packages/Ormsgard/target/etc/rules";
inline constexpr char kOldRulesTarball[] = "/var/packages/Ormsgard/target/etc/rules/old.rules.tar.gz";
inline constexpr char kShippedSignatureConf[] = "/var/packages/Ormsgard/target/etc/rules/signature.conf";
// The ruleset's reference list, copied beside the ruleset folder.
inline constexpr char kReferenceConfig[] = "/var/packages/Ormsgard/target/etc/rules/suricata/reference.config";
// The user's per-classtype settings (one section per classtype).
inline constexpr char kSignatureConf[] = "/var/packages/Ormsgard/etc/signature.conf";

// The engine configuration: the template shipped with the package and the
// configuration generated from it.
inline constexpr char kSuricataTemplate[] = "/var/packages/Ormsgard/target/etc/suricata/suricata.yaml.template";
inline constexpr char kSuricataConf[] = "/var/packages/Ormsgard/target/etc/suricata/suricata.yaml";
// The engine's threshold file, shipped empty beside the template, and the
// folder the engine writes its log and alert records into; both named by
// the template.
inline constexpr char kThresholdConfig[] = "/var/packages/Ormsgard/target/etc/suricata/threshold.config";
// The reference list the package ships beside the threshold file, which the
// engine gets when neither the ruleset nor the engine folder has one.
inline constexpr char kShippedReferenceConfig[] = "/var/packages/Ormsgard/target/etc/suricata/reference.config";
inline constexpr char kEngineLogDir[] = "/var/packages/Ormsgard/var/log";
// The running engine's command socket, named by the template, and the copy
// of the configuration the engine job was last started with: a rule change
// is reloaded into the running engine only while the configuration
// generated now is still that one. The copy lies in the package's own
// folder, where no other user can write.
inline constexpr char kEngineCommandSocket[] = "/var/packages/Ormsgard/var/engine-command.socket";
inline constexpr char kEngineStartedConf[] = "/var/packages/Ormsgard/var/engine_started.yaml";
// The predecessor package's per-classtype settings, migrated once.
inline constexpr char kPredecessorSignatureConf[] = "/usr/kivo/etc/packages/Pellicor/signature.conf";

// The ruleset update: the download target of the tarball, the previous
// tarball kept aside while an update runs, the version of the ruleset on
// disk per source, the temporary download of the remote version (a mkstemp
// pattern is made from it), and the backup of the engine folder.
inline constexpr char kNewRulesTarball[] = "/var/packages/Ormsgard/target/etc/rules/new.rules.tar.gz";
inline constexpr char kPreviousRulesTarball[] = "/var/packages/Ormsgard/target/etc/rules/old.rules.tar.gz.bak";
inline constexpr char kEtOpenVersionFile[] = "/var/packages/Ormsgard/target/etc/rules/etopen.version.txt";
inline constexpr char kEtProVersionFile[] = "/var/packages/Ormsgard/target/etc/rules/etpro.version.txt";
inline constexpr char kNewVersionFile[] = "/var/run/zeb_new_version.txt";
inline constexpr char kRulesTopDirBackup[] = "/var/packages/Ormsgard/target/etc/rules/suricata.bak";
// The engine folder of a failed update while its backup is moved back.
inline constexpr char kRulesTopDirFailed[] = "/var/packages/Ormsgard/target/etc/rules/suricata.failed";
// The download servers of the two ruleset sources (absent: the defaults).
inline constexpr char kUpdaterSourceConf[] = "/var/packages/Ormsgard/etc/updater_source.conf";
// The database size setting ("db_size").
inline constexpr char kDbSizeConf[] = "/var/packages/Ormsgard/etc/db_size.conf";
// Present from the start of a backup restore to its end: names the restore's
// work folder, whether live state was being changed and the transaction
// replacing the tables, so that what comes next can finish what an
// interrupted restore left.
inline constexpr char kRestoreMarker[] = "/var/packages/Ormsgard/etc/restore_in_progress.conf";
// The settings files as they were before a restore changing live state,
// put back when it stops before its tables are committed.
inline constexpr char kRestoreKeptDir[] = "/var/packages/Ormsgard/etc/restore_kept";

// The interface inventory: the VPN client's state (section "curr_info",
// keys "ip" and "if", present while connected) and the DHCP server's
// ranges per LAN interface.
inline constexpr char kVpnClientCurrent[] = "/tmp/vpnc_current";
inline constexpr char kDhcpdRangeConf[] = "/etc/dhcpd/dhcpd-range.conf";
// The NIC offload defaults: "<folder><ifname>_offload.conf".
inline constexpr char kDefaultOffloadDir[] = "/etc/default_offload/";
// Location databases of the dashboard's map, and the per-model choice of
// the legacy one.
inline constexpr char kGeoIpCityMmdb[] = "/var/db/geoip-database/GeoLite2-City.mmdb";
inline constexpr char kGeoIpCityDat[] = "/var/db/geoip-database/GeoLiteCity.dat";
inline constexpr char kMapConf[] = "/var/packages/Ormsgard/etc/map.conf";

// Sensor life cycle: the status word file, the flags read by the status,
// the start worker's lock (the update lock is kUpdateLock above), the
// predecessor package's
// installation and settings folders, and the marker left when its
// settings were migrated only in part (they are then kept, never migrated
// a second time).
inline constexpr char kRunningStatus[] = "/tmp/.kivozeb_running_status";
inline constexpr char kSensorRestartingFlag[] = "/tmp/.kivozeb_sensor_restarting";
inline constexpr char kUpdatingFlag[] = "/tmp/.kivozeb_updating";
inline constexpr char kStartLock[] = "/tmp/zeb_start.lock";
inline constexpr char kPredecessorInstallDir[] = "/var/packages/Pellicor";
inline constexpr char kPredecessorSettingsDir[] = "/usr/kivo/etc/packages/Pellicor";
inline constexpr char kPredecessorMigratedMarker[] = "/var/packages/Ormsgard/etc/predecessor_migrated";

// Firewall programme: its lock and the router kernel's bridge-netfilter
// switch for the package.
inline constexpr char kIptableLock[] = "/tmp/zeb_iptable.lock";
// The input of one programme replaced in one transaction: a temporary
// file made beside this name, removed after the run.
inline constexpr char kIptablesRestoreInput[] = "/tmp/.zeb_iptables";
inline constexpr char kBridgeNetfilterSwitch[] = "/proc/sys/net/bridge/kivo-bridge-nf-cond-call-netfilter-ormsgard";

}  // namespace KIVO::IPS::Paths

namespace KIVO::IPS::Utils {

/// The environment variable whose value prefixes every fixed path. Unset or
/// empty in production, where the paths are used as they stand.
inline constexpr char kRootEnv[] = "KIVOZEB_ROOT";

/// Returns `path` prefixed with the value of KIVOZEB_ROOT (read at each call,
/// so a test may change it). A relative path is returned unchanged.
std::string resolvePath(const std::string& path);

}  // namespace KIVO::IPS::Utils

#endif
