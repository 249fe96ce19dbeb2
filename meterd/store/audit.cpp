// The audit log's write: texts are bound as parameters, never part of the statement.
#include "meterd/store/audit.h"

#include "meterd/store/store.h"

namespace meterd {

void WriteAudit(Database& db, const AuditRecord& record) {
  Statement insert(db,
                   "INSERT INTO audit(time, uid, who, what, before_text, after_text, instance) VALUES(?,?,?,?,?,?,?)");
  insert.Bind(1, record.time);
  if (record.uid) insert.Bind(2, *record.uid);
  else insert.BindNull(2);
  insert.Bind(3, record.who).Bind(4, record.what).Bind(5, record.before).Bind(6, record.after).Bind(7, record.instance);
  insert.Run();
}

}  // namespace meterd
