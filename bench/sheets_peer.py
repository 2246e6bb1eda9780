"""The same two jobs as bench_sheets, done with openpyxl (Debian's python3-openpyxl):
  sheets_peer.py make FILE.xlsx ROWS  write the input workbook for the read job
  sheets_peer.py read FILE.xlsx N     read the first sheet into text rows (read-only, values)
  sheets_peer.py write DIR N          write a 60-row roster workbook
Prints "<mode> median_ms=<m> min_ms=<min> rows=<rows>" like the C++ program."""
import os
import sys
import time

import openpyxl

COLUMNS = ["班级", "姓名", "座位号", "学生机IP", "正常签到", "换座签到", "换座原因", "签到时间", "未签到"]


def roster_rows(count):
    rows = []
    for i in range(1, count + 1):
        name = "学生%d" % i
        signed = i % 3 != 0
        rows.append(["初二（5）班", name, "%02d" % i, "192.168.5.%d" % (10 + i % 240), name if signed else "",
                     "", "", "2025-03-04 09:30:00" if signed else "", "" if signed else name])
    return rows


def make(path, count):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(COLUMNS)
    for i, row in enumerate(roster_rows(count), 1):
        row[2] = i  # seat numbers as numbers, as a hand-made file often has them
        ws.append([v if v != "" else None for v in row])
    wb.save(path)


def read_once(path):
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    ws = wb.worksheets[0]
    out = []
    for values in ws.iter_rows(values_only=True):
        cells = ["" if v is None else str(v) for v in values]
        if any(cells):
            out.append(cells)
    wb.close()
    return len(out) - 1


def write_once(folder, rows):
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Sheet1"
    ws.append(COLUMNS)
    for row in rows:
        ws.append(row)
    tmp = os.path.join(folder, "peer.xlsx.tmp")
    wb.save(tmp)
    os.replace(tmp, os.path.join(folder, "peer.xlsx"))
    return len(rows)


def main():
    mode, arg, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if mode == "make":
        make(arg, n)
        return
    rows60 = roster_rows(60)
    job = (lambda: read_once(arg)) if mode == "read" else (lambda: write_once(arg, rows60))
    job()
    times = []
    count = 0
    for _ in range(max(1, n)):
        t0 = time.perf_counter()
        count = job()
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    print("%s median_ms=%.3f min_ms=%.3f rows=%d" % (mode, times[len(times) // 2], times[0], count))


if __name__ == "__main__":
    main()
