// The trip rows an upload sends, named by the trip's STARTTIME: the upload exports one trip and
// later deletes that same trip, even when a merge made another one the newest meanwhile.
#pragma once

// The STARTTIME of the newest trip in trip.db: 0, or -1 when there is none.
int cloud_trip_newest_start(int* start);
// The rows of the trip that began at start as "/tmp/<name>" (the trip CSV columns). 0 or -1.
int cloud_trip_export_csv(int start, const char* name);
// Deletes the rows of the trip (parking trip) that began at start. 0 or -1.
int cloud_trip_delete(int start);
int cloud_parking_trip_delete(int start);
