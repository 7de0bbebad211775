// AI events and thumbnails: the pending-event records, the AIEVENT rows and counts, and the
// thumbnail store. Every text (recording path, thumbnail name) reaches SQL as a bound
// parameter; the statement text with the value filled in is only logged.
#include "cloud/DriveLog/vexa_ai.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cloud/DriveLog/drivelog_link.h"
#include "cloud/DriveLog/vexa_trip.h"
#include "cloud/DriveLog/vexasqlite3.h"
#include "dashcam/log.h"

// Turns a detected event into a database row and a renamed recording, and keeps thumbnail images
// in SQLite. An event lives in slot 0: the first set stamps time and position, a recording path
// arrives, and the second set confirms it and writes its row. The rename waits until both the
// confirmation and the end of the recording have come, in either order. All writes go to the
// temporary databases; event look-ups read the main one, and thumbnail look-ups consult both. Each
// database call opens and closes its own connection, while the event slots and the thumbnail
// request are globals used without a lock here.
AiEventData g_ai_event_data[2];
// Hand-off between vexa_thumbnail_insert, which fills it, and vexa_thumbnail_insert_proc, which
// takes a copy; two inserts must not overlap.
ThumbnailRequest g_thumbnail_data;

namespace {

// Stands in for a TYPE when a look-up yields none; it lies outside the 2..4 that the counts
// accept.
constexpr int AI_NOT_FOUND_LEVEL = 5;

// Drops the event in slot 0 by copying slot 1 over it. Slot 1 keeps its contents, and the code
// here writes nothing but a name there, so the copy brings in the next recording's path without a
// detection flag.
void ai_shift() { g_ai_event_data[0] = g_ai_event_data[1]; }

// Moves the event's recording to its new name (first capital P of the file name turned into I).
void ai_rename(const char* old_path) {
  char new_path[256], file[128];
  // With a path that cannot be converted the recording keeps its old name; the callers shift the
  // slots all the same.
  if (!vexa_ai_new_path(old_path, new_path, sizeof new_path, file, sizeof file)) {
    BBX_FERR("cannot rename %s\n", old_path);
    return;
  }
  BBX_FPRINTF("mv %s %s\n", old_path, new_path);
  // rename() rather than "mv" through a shell: the path comes from the recording process.
  if (std::rename(old_path, new_path) != 0)
    BBX_FERR("rename %s fail : %s\n", old_path, std::strerror(errno));
}

// Prepares sql on path, binds, steps once. 0 when the statement finished, else -1.
int run_bound(const char* path, const char* sql, const std::string& logged,
              void (*bind)(sqlite3_stmt*, const void*), const void* arg) {
  sqlite3* db = vexa_database_open(path);
  if (db == nullptr) return -1;
  BBX_FPRINTF("SQL String : %s\n", logged.c_str());
  sqlite3_stmt* st = nullptr;
  int rc = -1;
  // The statement must finish on its first step, so this suits INSERT, UPDATE and DELETE; a
  // statement that returns a row would count as failed.
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    bind(st, arg);
    if (sqlite3_step(st) == SQLITE_DONE) rc = 0;
  }
  // The error text belongs to the connection, so it is read before the finalize and the close.
  if (rc != 0) BBX_FERR("SQL error: %s\n", sqlite3_errmsg(db));
  // Finalizing a null statement does nothing, so a failed prepare can share this exit.
  sqlite3_finalize(st);
  vexa_database_close(db);
  return rc;
}

// Fills a format that holds exactly one %s. The first snprintf only measures; the string gets one
// extra byte for the terminating NUL, which the last resize cuts off again.
std::string text_of(const char* fmt, const char* s) {
  const int n = std::snprintf(nullptr, 0, fmt, s);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, s);
  out.resize(static_cast<size_t>(n));
  return out;
}

// The image file's bytes; false (with the log line) when it cannot be read whole.
bool read_image(const char* path, std::vector<unsigned char>* bytes) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    BBX_FERR("Cannot open image file\n");
    return false;
  }
  bool ok = false;
  long len = -1;
  // The size comes from seeking to the end, so the file must be seekable; the second seek goes
  // back to the start for the read.
  if (std::fseek(f, 0, SEEK_END) != 0 || (len = std::ftell(f)) < 0 ||
      std::fseek(f, 0, SEEK_SET) != 0) {
    BBX_FERR("fseek() failed\n");
  } else {
    // The extra byte gives even an empty file an allocated buffer; the resize after a full read
    // removes it.
    bytes->assign(static_cast<size_t>(len) + 1, 0);
    const size_t got = std::fread(bytes->data(), 1, static_cast<size_t>(len), f);
    if (got != static_cast<size_t>(len)) {
      BBX_FERR("fread() failed : %zu:%ld\n", got, len);
      BBX_FERR("Value of errno: %d\n", errno);
      BBX_FERR("Error opening file: %s\n", std::strerror(errno));
    } else {
      bytes->resize(static_cast<size_t>(len));
      ok = true;
    }
  }
  std::fclose(f);
  return ok;
}

}  // namespace

// --- Recording names and the end of a recording -------------------------------------------------

bool vexa_ai_new_path(const char* old_path, char* new_path, size_t new_size, char* file_name,
                      size_t file_size) {
  // Splits the path at slashes and skips empty parts, so a doubled slash counts as one.
  std::vector<std::string> parts;
  for (const char* p = old_path; *p != '\0';) {
    const char* slash = std::strchr(p, '/');
    const size_t len = slash ? static_cast<size_t>(slash - p) : std::strlen(p);
    if (len > 0) parts.emplace_back(p, len);
    p += len + (slash ? 1 : 0);
  }
  // The file name is taken from the fourth part: "/a/b/c/X_P.mp4" gives the folder "/a/b/c/" and
  // the file "X_P.mp4", which becomes "X_I.mp4".
  if (parts.size() < 4) return false;
  std::string dir = "/" + parts[0] + "/";
  for (size_t i = 1; i < parts.size(); ++i)
    if (i != 3) dir += parts[i] + "/";
  std::string file = parts[3];
  // A name without a capital P stays as it is, and the function still succeeds with a new path
  // equal to the old one.
  const size_t p = file.find('P');
  if (p != std::string::npos) file[p] = 'I';
  // Using >= leaves room for the NUL in both outputs. Nothing has been written to them yet, so on
  // false the caller must not read them.
  if (dir.size() >= 128 || file.size() >= file_size || file.size() >= 128 ||
      dir.size() + file.size() >= new_size)
    return false;
  std::snprintf(new_path, new_size, "%s%s", dir.c_str(), file.c_str());
  std::snprintf(file_name, file_size, "%s", file.c_str());
  return true;
}

void vexa_ai_set_recording_file_name(const char* name) {
  if (name == nullptr) return;
  BBX_FPRINTF("set recording file name : %s\n", name);
  // strnlen stops at the size of the field, so a result of 128 means that no NUL was found within
  // it; 127 characters is the longest name that passes.
  const size_t len = strnlen(name, sizeof g_ai_event_data[0].name);
  if (len >= sizeof g_ai_event_data[0].name) {
    BBX_FERR("recording file name too long\n");
    return;
  }
  // While slot 0 has a name, a further path replaces whatever name slot 1 held.
  AiEventData& slot = g_ai_event_data[0].name[0] == '\0' ? g_ai_event_data[0] : g_ai_event_data[1];
  // Clearing the whole field first supplies the NUL that the memcpy does not copy.
  std::memset(slot.name, 0, sizeof slot.name);
  std::memcpy(slot.name, name, len);
}

// Handles the end of a recording according to how far the event in slot 0 has come. With flag 2
// the file is renamed at once; with flag 1 only recording_done is set, and
// vexa_ai_event_second_set does the rename later. Without a detection, or with one whose recording
// has no name yet, the slot is dropped.
void vexa_ai_set_recording_complete() {
  AiEventData& ev = g_ai_event_data[0];
  if (ev.nAIFlag > 0 && ev.name[0] != '\0') {
    ev.recording_done = 1;
    if (ev.nAIFlag == 2) {
      ai_rename(ev.name);
      ai_shift();
    }
    return;
  }
  BBX_FPRINTF("Not AI Detect AI Data Clear\n");
  ai_shift();
}

// Starts an event in slot 0 and overwrites what was there. Type, direction and strength keep their
// old values until vexa_ai_event_second_set fills them in.
void vexa_ai_event_first_set() {
  AiEventData& ev = g_ai_event_data[0];
  ev.nAIFlag = 1;
  ev.time = static_cast<int>(driveLogLink.now());
  // Only status 2 counts as a fix; otherwise both coordinates are stored as 0 rather than as the
  // last known position.
  const bool fix = g_gpsStatus == 2;
  ev.latitude = fix ? g_gpsLatitude.load() : 0;
  ev.longitude = fix ? g_gpsLongitude.load() : 0;
  ev.recording_done = 0;
  // The emptied name makes vexa_ai_set_recording_file_name put the next path into slot 0, which
  // ties that recording to this event.
  std::memset(ev.name, 0, sizeof ev.name);
  BBX_FPRINTF("time : %d, AI_Flag : %d, latitude : %d, longitude : %d\n", ev.time, ev.nAIFlag,
              ev.latitude, ev.longitude);
}

// Confirms or rejects the detection in slot 0. Returns 1 only when this call confirms it, and 0
// when it is rejected, already confirmed or has no recording name.
int vexa_ai_event_second_set(int status, int type, int direction, int strength, uint8_t mode) {
  AiEventData& ev = g_ai_event_data[0];
  BBX_FPRINTF("status : %d, type : %d, direction : %d, strength : %d\n", status, type, direction,
              strength);
  BBX_FPRINTF("g_ai_event_data[0] : name[%s] len[%d] nAIFlag[%d]\n", ev.name,
              static_cast<int>(strnlen(ev.name, sizeof ev.name)), ev.nAIFlag);
  // A repeated confirmation must not write a second row, and the slot has to stay until the
  // recording ends.
  if (ev.nAIFlag == 2) {
    BBX_FPRINTF("Already check ai event second set! wait for recording end(%d)...\n",
                ev.recording_done);
    return 0;
  }
  if (ev.nAIFlag != 1 || ev.name[0] == '\0') {
    BBX_FPRINTF("ETC AI Data Clear\n");
    ai_shift();
    return 0;
  }
  // A rejected event leaves no row, and its recording keeps its name. Status 5 rejects only
  // together with type 1; status 4 and mode 2 reject by themselves.
  if (status == 4 || mode == 2 || (status == 5 && type == 1)) {
    BBX_FPRINTF("Not an accident AI Data Clear\n");
    ai_shift();
    return 0;
  }
  ev.type = type;
  ev.direction = direction;
  ev.strength = strength;
  // The row is inserted without a file name, which the update below adds by TIME. If the new path
  // cannot be built, the row remains without one.
  vexa_ai_event_data_table_insert(ev);
  char new_path[256], file[128];
  if (vexa_ai_new_path(ev.name, new_path, sizeof new_path, file, sizeof file))
    vexa_ai_event_data_table_update(ev.time, file);
  // From here on the end of the recording triggers the rename in vexa_ai_set_recording_complete.
  ev.nAIFlag = 2;
  // The recording ended before the confirmation, so no later call would rename it. The rename must
  // precede the shift, because ev refers to slot 0 and would then name the next recording.
  if (ev.recording_done == 1) {
    ai_rename(ev.name);
    ai_shift();
  }
  return 1;
}

// --- AIEVENT rows ------------------------------------------------------------------------------

void vexa_ai_event_data_table_insert(AiEventData data) {
  sqlite3* db = vexa_database_open(VEXA_TEMP_AI_EVENT_DB);
  if (db == nullptr) return;
  char sql[256];
  // Only integers go into the text, so nothing needs binding; six values of up to 11 characters
  // each fit the buffer.
  std::snprintf(sql, sizeof sql,
                "INSERT INTO 'AIEVENT' \t('TIME','TYPE','DIRECTION','STRENGTH','LATITUDE',"
                "'LONGITUDE')\tVALUES (%d,%d,%d,%d,%d,%d);",
                data.time, data.type, data.direction, data.strength, data.latitude, data.longitude);
  BBX_FPRINTF("SQL String : %s\n", sql);
  vexa_exec(db, sql);
  vexa_database_close(db);
}

namespace {
// Carries both bound values through the single pointer that run_bound passes to its callback,
// since a lambda used as a plain function pointer cannot capture.
struct TimeName {
  int time;
  const char* name;
};
}  // namespace

void vexa_ai_event_data_table_update(int time, const char* file_name) {
  if (file_name == nullptr) return;
  char num[16];
  std::snprintf(num, sizeof num, "%d", time);
  // text_of fills only one %s, so the time is appended as text.
  const std::string logged =
      text_of("UPDATE 'AIEVENT' \t\t\tSET 'FILENAME' = '%s' WHERE TIME = ", file_name) + num + ";";
  const TimeName arg{time, file_name};
  run_bound(
      VEXA_TEMP_AI_EVENT_DB, "UPDATE 'AIEVENT' \t\t\tSET 'FILENAME' = ? WHERE TIME = ?;", logged,
      [](sqlite3_stmt* st, const void* a) {
        const auto* tn = static_cast<const TimeName*>(a);
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        sqlite3_bind_text(st, 1, tn->name, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 2, tn->time);
      },
      &arg);
}

// Searches the main database, while new rows are inserted into the temporary one, so a row that
// exists only there gives 5. With several matches the first row returned decides.
int vexa_ai_event_data_table_filename_search(const char* file_name) {
  if (file_name == nullptr) return AI_NOT_FOUND_LEVEL;
  sqlite3* db = vexa_database_open(VEXA_AI_EVENT_DB);
  if (db == nullptr) return AI_NOT_FOUND_LEVEL;
  BBX_FPRINTF("SQL String : %s\n",
              text_of("SELECT TYPE FROM AIEVENT WHERE FILENAME = '%s';", file_name).c_str());
  sqlite3_stmt* st = nullptr;
  int level = AI_NOT_FOUND_LEVEL;
  if (sqlite3_prepare_v2(db, "SELECT TYPE FROM AIEVENT WHERE FILENAME = ?;", -1, &st, nullptr) ==
      SQLITE_OK) {
    sqlite3_bind_text(st, 1, file_name, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) level = sqlite3_column_int(st, 0);
  }
  sqlite3_finalize(st);
  vexa_database_close(db);
  BBX_FPRINTF("success! nEventLevel:%d\n", level);
  return level;
}

int vexa_ai_counts_read(const char* db_path, int start, int end, AiEventCounts* counts) {
  sqlite3* db = vexa_database_open(db_path);
  if (db == nullptr) {
    BBX_FERR("database open error\n");
    return -1;
  }
  BBX_FPRINTF("Start ParkTIme : %d, End Park Time : %d\n", start, end);
  char sql[200];
  std::snprintf(sql, sizeof sql,
                "SELECT DIRECTION, TYPE, COUNT(TYPE) FROM AIEVENT WHERE TIME >= %d AND TIME <= %d "
                "GROUP BY DIRECTION, TYPE ORDER BY DIRECTION ASC;",
                start, end);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
    BBX_FERR("Cannot prepare statement: %s\n", sqlite3_errmsg(db));
    sqlite3_finalize(st);
    vexa_database_close(db);
    return -1;
  }
  // Counts the rows returned, including those skipped below, so a range with only skipped rows
  // still gives 0.
  int rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    const int direction = sqlite3_column_int(st, 0);
    const int type = sqlite3_column_int(st, 1);
    const int count = sqlite3_column_int(st, 2);
    BBX_FPRINTF("Direction : %d,Type : %d, Count : %d \n", direction, type, count);
    // The file is card data: a direction the counts have no byte for is skipped.
    if (direction < 0 || direction > 8 || type < 2 || type > 4) continue;
    // Direction 3 with type 4 lands in byte 3 x 3 + 4 - 2 = 11, and the highest pair, 8 and 4, in
    // byte 26, the last one. Pairs without rows are not written, so the caller must clear the
    // counts beforehand.
    counts->count[direction * 3 + type - 2] = static_cast<uint8_t>(count);
  }
  sqlite3_finalize(st);
  vexa_database_close(db);
  return rows > 0 ? 0 : -1;
}

int vexa_last_ai_event_data(int start, int end, AiEventCounts* counts) {
  return vexa_ai_counts_read(VEXA_AI_EVENT_DB, start, end, counts);
}

// --- Thumbnails --------------------------------------------------------------------------------

int vexa_thumbnail_insert(const char* name, const char* image_path, int ch, int flag) {
  // A name or path cut to fit the request would store the image under another name.
  if (name == nullptr || image_path == nullptr ||
      strnlen(name, sizeof g_thumbnail_data.name) >= sizeof g_thumbnail_data.name ||
      strnlen(image_path, sizeof g_thumbnail_data.path) >= sizeof g_thumbnail_data.path) {
    BBX_FERR("thumbnail name or path too long\n");
    return 0;
  }
  std::memset(&g_thumbnail_data, 0, sizeof g_thumbnail_data);
  std::snprintf(g_thumbnail_data.name, sizeof g_thumbnail_data.name, "%s", name);
  std::snprintf(g_thumbnail_data.path, sizeof g_thumbnail_data.path, "%s", image_path);
  g_thumbnail_data.ch = ch;
  g_thumbnail_data.flag = flag;
  return vexa_thumbnail_insert_proc();
}

// Stores the image named in the request and then removes its file. It returns 0 on every path, so
// only the log tells success from failure.
int vexa_thumbnail_insert_proc() {
  const double t0 = vexa_wall_seconds();
  // Works on a copy, so a later change of the global request does not affect the name stored or
  // the file removed.
  const ThumbnailRequest req = g_thumbnail_data;
  std::vector<unsigned char> bytes;
  if (!read_image(req.path, &bytes)) return 0;
  sqlite3* db = vexa_database_open(VEXA_TEMP_THUMBNAIL_DB);
  if (db == nullptr) return 0;  // the image file stays: nothing was stored
  sqlite3_stmt* st = nullptr;
  bool stored = false;
  if (sqlite3_prepare_v2(db, "INSERT INTO THUMBNAIL (NAME, CH, FLAG, DATA) VALUES (?,?,?,?)", -1,
                         &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, req.name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, req.ch);
    sqlite3_bind_int(st, 3, req.flag);
    sqlite3_bind_blob(st, 4, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    stored = sqlite3_step(st) == SQLITE_DONE;
  }
  if (!stored) BBX_FERR("execution failed: %s\n", sqlite3_errmsg(db));
  sqlite3_finalize(st);
  vexa_database_close(db);
  if (!stored) return 0;
  // The image file goes only once its bytes are in the database.
  if (std::remove(req.path) == 0)
    BBX_FPRINTF("file delete success : %s\n", req.path);
  else
    BBX_FERR("file delete fail : %s\n", req.path);
  BBX_FPRINTF("success! %s %f\n", req.name, vexa_wall_seconds() - t0);
  return 0;
}

int vexa_thumbnail_read_from(const char* db_path, const char* name, const char* output_path) {
  if (name == nullptr || output_path == nullptr) return -1;
  // Opening for writing empties an existing output file even when the database then cannot be
  // opened or has no such name.
  FILE* out = std::fopen(output_path, "wb");
  if (out == nullptr) {
    BBX_FERR("Cannot open image file\n");
    return -1;
  }
  sqlite3* db = vexa_database_open(db_path);
  if (db == nullptr) {
    std::fclose(out);
    return -1;
  }
  BBX_FPRINTF("SQL String : %s\n",
              text_of("SELECT DATA FROM THUMBNAIL WHERE NAME = '%s';", name).c_str());
  sqlite3_stmt* st = nullptr;
  int rc = -1;
  if (sqlite3_prepare_v2(db, "SELECT DATA FROM THUMBNAIL WHERE NAME = ?;", -1, &st, nullptr) !=
      SQLITE_OK) {
    BBX_FERR("Cannot prepare statement: %s\n", sqlite3_errmsg(db));
  } else {
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    // A name without a row still counts as success and leaves an empty output file; callers that
    // need to know must ask for the count.
    rc = 0;
    if (sqlite3_step(st) == SQLITE_ROW) {
      // The blob pointer is valid only until the statement is stepped again or finalized, so the
      // bytes are written out first.
      const void* blob = sqlite3_column_blob(st, 0);
      const int n = sqlite3_column_bytes(st, 0);
      if (blob != nullptr && n > 0 && std::fwrite(blob, 1, static_cast<size_t>(n), out) !=
                                          static_cast<size_t>(n)) {
        BBX_FERR("fwrite() failed\n");
        rc = -1;
      }
    }
  }
  // Buffered bytes may reach the disk only at the close, so a failed close also makes the read
  // fail.
  if (std::fclose(out) != 0) {
    BBX_FERR("Cannot close file handler\n");
    rc = -1;
  }
  sqlite3_finalize(st);
  vexa_database_close(db);
  return rc;
}

int vexa_temp_thumbnail_read(const char* name, const char* output_path) {
  return vexa_thumbnail_read_from(VEXA_TEMP_THUMBNAIL_DB, name, output_path);
}

int vexa_thumbnail_read(const char* name, const char* output_path) {
  // The temporary database, where inserts go, wins when both hold the name. A null name counts as
  // -1 and falls through to the read below, which refuses it.
  if (vexa_temp_thumbnail_count(name) > 0) return vexa_temp_thumbnail_read(name, output_path);
  return vexa_thumbnail_read_from(VEXA_THUMBNAIL_DB, name, output_path);
}

int vexa_thumbnail_count_in(const char* db_path, const char* name) {
  if (name == nullptr) return -1;
  const int count =
      vexa_query_int(db_path, "SELECT COUNT(*) FROM THUMBNAIL WHERE NAME = ?;", name);
  // A negative result is returned to the caller without the success line.
  if (count >= 0) BBX_FPRINTF("success! RecordCount:%d \n", count);
  return count;
}

int vexa_temp_thumbnail_count(const char* name) {
  return vexa_thumbnail_count_in(VEXA_TEMP_THUMBNAIL_DB, name);
}
int vexa_origin_thumbnail_count(const char* name) {
  return vexa_thumbnail_count_in(VEXA_THUMBNAIL_DB, name);
}
// Gives the count of one database, not a sum: the temporary one is asked only when the main one
// reports zero or an error.
int vexa_thumbnail_count(const char* name) {
  const int main_count = vexa_origin_thumbnail_count(name);
  return main_count > 0 ? main_count : vexa_temp_thumbnail_count(name);
}

// Removes a row directly only while it is in the temporary database. Otherwise the name is noted
// in DELETE_THUMBNAIL and the main database is left untouched here. The result is 0 in every case.
int vexa_thumbnail_delete(const char* name) {
  if (name == nullptr) return 0;
  const double t0 = vexa_wall_seconds();
  const bool in_temp = vexa_temp_thumbnail_count(name) > 0;
  // The logged format and the executed statement are chosen by the same flag and must be changed
  // together.
  const char* fmt = in_temp ? "DELETE FROM THUMBNAIL WHERE NAME = '%s';"
                            : "INSERT INTO 'DELETE_THUMBNAIL' ('NAME') VALUES ('%s');";
  const char* sql = in_temp ? "DELETE FROM THUMBNAIL WHERE NAME = ?;"
                            : "INSERT INTO 'DELETE_THUMBNAIL' ('NAME') VALUES (?);";
  run_bound(
      VEXA_TEMP_THUMBNAIL_DB, sql, text_of(fmt, name),
      [](sqlite3_stmt* st, const void* a) {
        sqlite3_bind_text(st, 1, static_cast<const char*>(a), -1, SQLITE_TRANSIENT);
      },
      name);
  BBX_FPRINTF("success! : %fs\n", vexa_wall_seconds() - t0);
  return 0;
}
