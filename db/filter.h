#ifndef KIVOZEB_DB_FILTER_H
#define KIVOZEB_DB_FILTER_H

#include <list>
#include <string>
#include <vector>

namespace KIVO::IPS {

/// Priority of an event query: 0 none, 1 high, 2 medium, 3 low, 4 any other
/// stored level. Stored classtype priorities run from 1 to 4, 3 and 4 both
/// being low.
enum SIG_PRIORITY : int {
  SIG_PRIORITY_NONE = 0,
  SIG_PRIORITY_HIGH = 1,
  SIG_PRIORITY_MEDIUM = 2,
  SIG_PRIORITY_LOW = 3,
  SIG_PRIORITY_OTHER = 4,
};

/// Whether a keyword can stand somewhere in the time of day of a shown
/// event time ("HH:MI:SS", hours 00-23, minutes and seconds 00-59): a word
/// that cannot is found in the date part alone.
bool keywordFitsTimeOfDay(const std::string& word);

/// The conditions of one event query, rendered as the SQL text that the
/// event queries place right after their "FROM event": joins first, then
/// " WHERE TRUE " and the conditions, each "AND ...". An empty filter
/// renders the empty text.
///
/// Conditions name the columns of `event` (cid, ts_epoch, impact_flag,
/// mac_src, mac_dst) and of `sig_class` (sig_priority) without a table
/// prefix; a priority condition joins `sig_class` itself.
///
/// Text from callers never changes the statement: keywords are stored as
/// LIKE patterns that match the word literally ("%", "_" and the backslash
/// included, any letter case), the device name as a literal compared for
/// equality, addresses must be dotted IPv4 and actions become numbers.
class Filter {
 public:
  Filter();
  virtual ~Filter();

  /// Back to the state after construction.
  void clear();
  /// True when no condition is held.
  bool isEmpty() const;

  /// Appends a search word (duplicates kept). An empty word is logged
  /// ("Try to add empty key word to filter") and changes nothing. Throws
  /// IPSParamException "Invalid key word" for a word holding a NUL
  /// character.
  void addKeyWord(const std::string& word);
  /// Events with ts_epoch greater / less than the bound (UNIX seconds);
  /// 0 removes the bound.
  void setAfterTimestamp(long time);
  void setBeforeTimestamp(long time);
  /// Events with cid greater than the bound. The bound only grows: a value
  /// not greater than the one held is ignored until clear().
  void setAfterEventId(int cid);
  /// One priority; 0 removes it.
  void setPriority(SIG_PRIORITY priority);
  /// Several priorities, OR-ed. A list holding high, medium and low is no
  /// condition.
  void setMultiPriority(const std::vector<SIG_PRIORITY>& priorities);
  /// Source / destination address as dotted IPv4 text ("" removes the
  /// condition). Throws IPSParamException "Invalid IP address" for any
  /// other text, and the filter keeps its previous address.
  void setSrcIp(const std::string& ip);
  void setDstIp(const std::string& ip);
  /// Comma-separated action words ("alert", "drop"); a word outside them
  /// matches no event.
  void setAction(const std::string& action);
  /// Events whose source or destination device has exactly this name; ""
  /// removes the condition. Throws IPSParamException "Invalid device name"
  /// for a name holding a NUL character.
  void setDevice(const std::string& device);

  /// 0 to 3 map to themselves, any other level to 4.
  SIG_PRIORITY getSigPriority(int level) const;
  /// "high" 1, "medium" 2, "low" 3 (exact, case-sensitive) and true; any
  /// other text sets 0 and returns false.
  bool getMatchedSeverity(const std::string& text, SIG_PRIORITY& out) const;
  /// True when the priority list holds 1, 2 and 3.
  bool isSigPriorityEqualToAll() const;

  /// The SQL text of the filter ("" for an empty filter). Keyword matches
  /// are joined as one derived table of (sid, cid).
  std::string toString() const;
  /// The same selection, for "FROM event" alone, with the keyword matches
  /// as a condition of the event row: the readings of its own columns
  /// directly, those of the packet tables as one set of keys the event's
  /// key is looked up in. Suited to statements that read every selected
  /// event (a count); no second pass over all events for the join.
  std::string toStringForCount() const;
  /// The same selection, for "FROM event" alone, with each packet table's
  /// readings tested on the event's own packet row: a statement that reads
  /// events newest first stops as soon as it has its page, instead of
  /// matching every event first.
  std::string toStringForPage() const;
  /// The keyword sub-select: a parenthesised query yielding the distinct
  /// (sid, cid) of the events that match any reading of any keyword.
  std::string toStringKeyWords() const;

  // Pieces of the keyword sub-select.
  bool hasEventTableKeyword() const;
  bool hasDeviceTableKeyword() const;
  /// Some keyword is a protocol name, a number up to 255 or address-like.
  bool hasIPTableKeyword() const;
  /// Some keyword is a number up to 65535.
  bool hasTCPTableKeyword() const;
  bool hasUDPTableKeyword() const;
  std::string toStringEventTableConditionForKeyword() const;
  std::string toStringDeviceTableConditionForKeyword() const;
  std::string toStringIPTableSelectForKeyword() const;
  std::string toStringTCPTableSelectForKeyword() const;
  std::string toStringUDPTableSelectForKeyword() const;
  std::string toStringTextFieldsForKeyword(const std::string& word) const;
  /// The event's time shown in the router's zone (read afresh each call)
  /// contains the word; when the zone cannot be read, the stored time moved
  /// by the local zone offset is searched instead.
  std::string toStringTimestampFieldForKeyword(const std::string& word) const;
  std::string toStringActionFieldForKeyword(const std::string& word) const;
  std::string toStringIpProtocolFiledForKeyword(const std::string& word) const;
  std::string toStringInetFieldForKeyword(const std::string& word) const;
  std::string toStringTCPPortFieldForKeyword(const std::string& word) const;
  std::string toStringUDPPortFieldForKeyword(const std::string& word) const;

 private:
  enum class KeywordForm { kJoined, kSet, kPerRow };
  std::string render(KeywordForm form) const;
  /// The readings of the event row's own columns and of its devices' names.
  std::string eventRowKeywordCondition() const;
  /// A device row whose name a keyword matches.
  std::string deviceNameKeywordCondition() const;
  /// The keyword matches as one condition on the event row.
  std::string keywordRowCondition(bool perRow) const;
  /// The keyword matches as a set of event keys.
  std::string keywordKeySet() const;
  /// The keys of the events whose shown time holds a word that can only
  /// stand in the date part of that time.
  std::string shownDateKeySelect(const std::string& word) const;
  /// The router's zone as an SQL literal; false (logged) when it cannot be
  /// read.
  bool routerZoneLiteral(std::string& literal) const;
  /// Conditions on one row of iphdr, tcphdr, udphdr.
  std::string ipTableKeywordCondition() const;
  std::string tcpTableKeywordCondition() const;
  std::string udpTableKeywordCondition() const;

  std::list<std::string> keywords;
  long afterTimestamp = 0;
  long beforeTimestamp = 0;
  int afterEventId = 0;
  SIG_PRIORITY priority = SIG_PRIORITY_NONE;
  std::string srcIp;
  std::string dstIp;
  std::string action;
  std::string device;
  std::vector<SIG_PRIORITY> multiPriority;
};

}  // namespace KIVO::IPS

#endif
