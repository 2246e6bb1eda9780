"""The reports of bench_records, done with openpyxl (Debian's python3-openpyxl) on the same
ledger, reading it once per report as bench_records does:
  records_peer.py class LEDGER.xlsx N   class report of the first class for the school year
  records_peer.py usage LEDGER.xlsx N   room usage report for the school year
  records_peer.py names LEDGER.xlsx N   the sheets that hold more than one row
Prints "<mode> median_ms=<m> min_ms=<min> rows=<rows>" like the C++ program."""
import datetime
import os
import sys
import tempfile
import time

import openpyxl

FORMATS = ("%Y-%m-%d %H:%M:%S", "%Y-%m-%d-%H%M", "%Y-%m-%d", "%Y/%m/%d %H:%M:%S", "%Y/%m/%d")
START, END = datetime.date(2025, 9, 1), datetime.date(2026, 8, 31)


def stamp(value):
    if value is None:
        return None
    if isinstance(value, datetime.datetime):
        return value
    text = str(value).strip()
    if not text or text == "nan":
        return None
    for fmt in FORMATS:
        try:
            return datetime.datetime.strptime(text, fmt)
        except ValueError:
            pass
    return None


def valid(v):
    if v is None:
        return False
    t = str(v)
    return bool(t.strip()) and t.lower() not in ("nan", "none", "未知", "unknown")


def blocks(rows):
    """(stamp time, header, records) of each block of a sheet's rows."""
    marks = [(i, t) for i, r in enumerate(rows) if r and (t := stamp(r[0])) is not None]
    for k, (i, t) in enumerate(marks):
        end = marks[k + 1][0] if k + 1 < len(marks) else len(rows)
        header = rows[i + 1] if i + 1 < end else ()
        records = [r for r in rows[i + 2:end] if any(v is not None for v in r)]
        yield t, header, records


def sheet_rows(ws):
    return [tuple(r) for r in ws.iter_rows(values_only=True)]


def class_report(path, out):
    wb = openpyxl.load_workbook(path, read_only=True)
    ws = wb.worksheets[0]
    name = ws.title
    sessions, recs = 0, []
    for t, header, records in blocks(sheet_rows(ws)):
        if not START <= t.date() <= END:
            continue
        sessions += 1
        cols = {h: j for j, h in reversed(list(enumerate(header)))}
        for r in records:
            recs.append({c: (r[cols[c]] if c in cols and cols[c] < len(r) else None)
                         for c in ("姓名", "正常签到", "换座签到", "未签到")})
    wb.close()
    names = sorted({str(v) for r in recs for v in r.values() if valid(v)})
    rep = openpyxl.Workbook()
    s = rep.active
    s.title = "统计报告"
    s.append(["班级", "姓名", "正常签到次数", "换座签到次数", "时间段内班级上课次数", "出勤率"])
    for n in names:
        normal = sum(1 for r in recs if r["正常签到"] is not None and str(r["正常签到"]) == n)
        transfer = sum(1 for r in recs if r["换座签到"] is not None and str(r["换座签到"]) == n)
        s.append([name, n, normal, transfer, sessions, f"{round((normal + transfer) / sessions * 100, 1)}%"])
    rep.save(out)
    return len(names)


def usage_report(path, out):
    wb = openpyxl.load_workbook(path, read_only=True)
    lessons = []
    for ws in wb.worksheets:
        for t, header, records in blocks(sheet_rows(ws)):
            if START <= t.date() <= END and records:
                cols = {h: j for j, h in reversed(list(enumerate(header)))}
                get = lambda r, c: r[cols[c]] if c in cols and cols[c] < len(r) else None
                count = sum(valid(get(r, "正常签到")) + valid(get(r, "换座签到")) for r in records)
                remarks = [str(get(r, "换座原因")).strip() for r in records
                           if get(r, "换座原因") is not None and str(get(r, "换座原因")).strip()
                           and str(get(r, "换座原因")).lower() not in ("nan", "none")]
                lessons.append((t, ws.title, count, "; ".join(remarks)))
    wb.close()
    lessons.sort(key=lambda x: x[0])
    rep = openpyxl.Workbook()
    s = rep.active
    s.title = "使用情况统计"
    s.append(["使用时间", "授课班级", "到课人数", "是否正常", "备注", "教师签名"])
    for t, sheet, count, remark in lessons:
        s.append([t.strftime("%Y-%m-%d"), sheet, count, "正常", remark or None, None])
    rep.save(out)
    return len(lessons)


def names(path, out):
    wb = openpyxl.load_workbook(path, read_only=True)
    found = []
    for ws in wb.worksheets:
        n = 0
        for r in ws.iter_rows(values_only=True):
            if any(v is not None for v in r):
                n += 1
                if n >= 2:
                    found.append(ws.title)
                    break
    wb.close()
    return len(found)


def main():
    mode, path, n = sys.argv[1], sys.argv[2], max(1, int(sys.argv[3]))
    job = {"class": class_report, "usage": usage_report, "names": names}[mode]
    out = os.path.join(tempfile.gettempdir(), "records_peer_%d.xlsx" % os.getpid())
    times, rows = [], 0
    for i in range(n + 1):  # the first run warms the file cache and is not counted
        t0 = time.perf_counter()
        rows = job(path, out)
        if i:
            times.append((time.perf_counter() - t0) * 1000)
    if os.path.exists(out):
        os.remove(out)
    times.sort()
    print("%s median_ms=%.3f min_ms=%.3f rows=%d" % (mode, times[len(times) // 2], times[0], rows))


if __name__ == "__main__":
    main()
