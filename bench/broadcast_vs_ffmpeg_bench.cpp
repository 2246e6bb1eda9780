// The console's screen broadcast against ffmpeg on the same moving screen: frames a second,
// datagrams a second, bytes a second and CPU per frame of the console itself (the built
// executable, started with a program folder and a working folder of its own, its class
// imported and its broadcast started through its own windows, from a Tk client that drives
// them with `send`) and of ffmpeg sending the same screen as MJPEG over UDP to the same
// broadcast address, each counted by a receiver where a student machine would be, in a
// classroom network of its own.
//
//   bench_broadcast_vs_ffmpeg [SECONDS] [ROUNDS]   (as root, with DISPLAY set to a 1920 x 1080
//                                                   screen whose content moves and a window
//                                                   manager on it; run_broadcast_vs_ffmpeg.sh
//                                                   makes one)
//
// Each round measures three senders in turn for SECONDS each: the console, ffmpeg at the
// -q:v whose luminance table comes closest to the console's at SB_DYN_QUALITY (measured
// first, from one frame of each), and ffmpeg at the console's bitrate on the wire in that
// round (-b:v). ffmpeg grabs the whole screen at 10 frames a second, scaled to the width the
// console used most, -r 10, -threads 1. The console runs through all rounds (its broadcast is
// started and stopped by its own button in each), so the screen ffmpeg grabs is the one the
// console left: its main window iconified, its floating ball on the page.
//
// CPU is read from /proc over the measuring window: the console's whole process (every
// thread, user and system) and, apart, the threads its broadcast started (those that were not
// there before the button was pressed); ffmpeg's whole process. With XVFB_PID set the X
// server's share is shown beside it.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers/broadcast_receiver.h"
#include "peers/classroom_net.h"
#include "shell/constants.h"
#include "support/app_fixture.h"
#include "support/jpeg_check.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "text/cformat.h"
#include "text/pytext.h"
#include "tk/tk.h"

namespace fs = std::filesystem;

namespace {

constexpr double kWarmUp = 3.0;  // seconds between a sender's start and the measuring window

// ---- CPU from /proc ----

// A thread's (or process's) name and user + system seconds, from its stat file.
struct CpuStat {
  std::string comm;
  double seconds = 0;
};

std::optional<CpuStat> read_stat(const std::string& path) {
  std::ifstream in(path);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  CpuStat out;
  out.comm = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  out.seconds = (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return out;
}

double cpu_seconds(pid_t pid) {
  auto s = read_stat("/proc/" + std::to_string(pid) + "/stat");
  return s ? s->seconds : 0;
}

// Every thread of a process: thread id -> name and CPU seconds.
std::map<int, CpuStat> thread_cpu(pid_t pid) {
  std::map<int, CpuStat> out;
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(task, ec)) {
    const int tid = std::atoi(e.path().filename().c_str());
    if (auto s = read_stat((e.path() / "stat").string())) out[tid] = *s;
  }
  return out;
}

pid_t xvfb_pid() {
  const char* p = std::getenv("XVFB_PID");
  return p ? static_cast<pid_t>(std::atoi(p)) : 0;
}

// ---- what a sender did ----

struct Measure {
  std::string name;
  double seconds = 0;  // the measuring window
  double frames = 0, datagrams = 0, bytes = 0, cpu = 0, x_cpu = 0;
  double own_threads_cpu = 0;  // the console: the threads its broadcast started
  int own_threads = 0;
  std::vector<std::pair<double, std::string>> busiest;  // the console: CPU seconds, "name/tid"
  std::map<int, int> widths;                            // frame width -> frames
  double jpeg_bytes = 0;
  double luma_q = 0;  // mean luminance quantiser over the measured frames
  int luma_frames = 0;
  double fps() const { return frames / seconds; }
  double mbit() const { return bytes * 8 / seconds / 1e6; }
  double cpu_per_frame() const { return frames ? cpu / frames : 0; }
};

double mean(const std::array<int, 64>& t) {
  double s = 0;
  for (int v : t) s += v;
  return s / 64;
}

void add_quantiser(const std::string& jpeg, Measure& m) {
  auto mk = testsupport::read_jpeg_markers(jpeg);
  if (!mk || mk->quant.empty()) return;
  m.luma_q += mean(mk->quant.begin()->second);
  m.luma_frames += 1;
}

// The datagrams and bytes that arrived in [from, to).
void count_wire(const std::vector<peers::SbDatagram>& ds, double from, double to, Measure& m) {
  for (const auto& d : ds)
    if (d.at >= from && d.at < to) {
      m.datagrams += 1;
      m.bytes += static_cast<double>(d.bytes.size());
    }
}

// The console's frames: completed at the receiver, timed by their first head.
void analyse_console(const std::vector<peers::SbDatagram>& ds, double from, double to, Measure& m) {
  peers::FrameAssembler a;
  std::map<std::uint32_t, double> first_head;
  for (auto& d : ds) {
    a.feed(d);
    if (d.type == peers::kSbHead && !first_head.count(d.frame_id)) first_head[d.frame_id] = d.at;
  }
  for (std::uint32_t id : a.completed()) {
    const double at = first_head[id];
    if (at < from || at >= to) continue;
    const auto& f = a.frames().at(id);
    const std::string jpeg = f.jpeg();
    m.frames += 1;
    m.jpeg_bytes += static_cast<double>(jpeg.size());
    m.widths[std::stoi(text::split(f.heads.front(), ",").at(0))] += 1;
    add_quantiser(jpeg, m);
  }
}

// ffmpeg's frames: the JPEG starts in its byte stream, timed by the datagram they arrive in.
void analyse_mjpeg(const std::vector<peers::SbDatagram>& ds, double from, double to, Measure& m) {
  std::string stream;
  std::vector<std::pair<std::size_t, double>> starts;  // offset of each datagram, arrival
  for (auto& d : ds) {
    starts.push_back({stream.size(), d.at});
    stream += d.bytes;
  }
  std::size_t k = 0;
  std::vector<std::size_t> soi;
  bool last_counted = false;
  for (std::size_t i = stream.find("\xFF\xD8\xFF"); i != std::string::npos; i = stream.find("\xFF\xD8\xFF", i + 3)) {
    while (k + 1 < starts.size() && starts[k + 1].first <= i) ++k;
    if (last_counted) {  // the frame before this one is whole now
      const std::string jpeg = stream.substr(soi.back(), i - soi.back());
      m.jpeg_bytes += static_cast<double>(jpeg.size());
      add_quantiser(jpeg, m);
      if (auto mk = testsupport::read_jpeg_markers(jpeg)) m.widths[mk->width] += 1;
    }
    soi.push_back(i);
    last_counted = starts[k].second >= from && starts[k].second < to;
    if (last_counted) m.frames += 1;
  }
}

// ---- the senders ----

// Waits in small steps (so that `between` can run, such as reading a child's output).
template <class F>
void wait_seconds(double s, F between) {
  const double end = peers::steady_seconds() + s;
  for (double now = peers::steady_seconds(); now < end; now = peers::steady_seconds()) {
    between();
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.25, end - now)));
  }
}

// A fixed script of this bench, run in the console by send: a widget found by its text or
// its class, and a message box's default button.
const char* kConsoleHelpers =
    "proc bench_find {w t} {"
    "  if {![catch {$w cget -text} x] && $x eq $t} {return $w};"
    "  foreach c [winfo children $w] { set r [bench_find $c $t]; if {$r ne {}} {return $r} };"
    "  return {} }\n"
    "proc bench_find_class {w c} {"
    "  if {[winfo class $w] eq $c} {return $w};"
    "  foreach k [winfo children $w] { set r [bench_find_class $k $c]; if {$r ne {}} {return $r} };"
    "  return {} }\n"
    "proc bench_message_box {w} {"
    "  if {[string match *__tk__messagebox $w]} {return $w};"
    "  foreach c [winfo children $w] { set r [bench_message_box $c]; if {$r ne {}} {return $r} };"
    "  return {} }";

// The built console with a program folder and a working folder of its own, in the classroom
// network (the teacher at 10.9.0.1), one student machine at 10.9.0.11 in its class.
class Console {
 public:
  explicit Console(const std::string& display) {
    const fs::path program = dir_ / "program", work = dir_ / "work";
    testsupport::copy_program_assets(program);
    fs::copy_file(TAVREL_EXE, program / "tavrel");
    fs::create_directories(work / "_internal" / "stu_info");
    testsupport::write_text(work / "_internal" / "stu_info" / "一班.csv",
                            "\xEF\xBB\xBF班级,姓名,座位号,学生机IP\n一班,学生1,1,10.9.0.11\n");
    auto o = testsupport::console_process_options(work.string(), "broadcast-bench-" + std::to_string(::getpid()), display);
    o.env["SB_ROUTE_PROBE_ADDRESSES"] = peers::ClassroomNet::kStudent;  // the route gives 10.9.0.1
    process_ = std::make_unique<testsupport::Process>(std::vector<std::string>{(program / "tavrel").string()}, o);
    if (!process_->wait_for_output("TCP服务器启动", 60)) fail("the console did not start");

    tcl_ = std::make_unique<tk::Interp>(true, "tavrel-bench");
    for (int i = 0; i < 100 && app_.empty(); ++i) {
      for (auto& name : tcl_->call_list({"winfo", "interps"}))
        if (name.rfind("tavrel", 0) == 0 && name.rfind("tavrel-bench", 0) != 0) app_ = name;
      if (app_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (app_.empty()) fail("the console's interpreter is not on the display");
    send(kConsoleHelpers);
    import_class();
    button_ = send("bench_find . 全屏广播");
    if (button_.empty()) fail("no 全屏广播 button");
  }
  ~Console() {
    tcl_.reset();
    process_.reset();
  }

  pid_t pid() const { return process_->pid(); }
  // Reads what the console wrote, so that its output pipe never fills.
  void drain() { process_->out(); }
  // Its broadcast button, as a click would (the button starts and stops the broadcast). The
  // request goes out with the next one: a plain send that the console answers after it.
  void press() {
    click(button_);
    send("list");
  }
  std::string button_text() { return send(button_ + " cget -text"); }
  // Ends the bench with what the console wrote; the console and its folders go first (exit
  // runs no destructor of this object).
  [[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n%s%s\n", what.c_str(), process_ ? process_->out().c_str() : "",
                 process_ ? process_->err().c_str() : "");
    tcl_.reset();
    process_.reset();
    std::error_code ec;
    fs::remove_all(dir_.path(), ec);
    std::exit(1);
  }

 private:
  std::string send(const std::string& script) { return (*tcl_)("send", app_, script); }
  // Invokes the widget that `widget` (a script) names, as a click would, from the console's own
  // event loop. Not from the send itself: the console runs the requests that reach it together
  // one after another, and one that opens a modal box (the import's "成功") would hold every
  // request behind it, such as the send that looks for that box, until the box is closed.
  void click(const std::string& widget) {
    (*tcl_)("send", "-async", app_, (*tcl_)("list", "after", "0", widget + " invoke"));
  }
  template <class F>
  std::string wait_for_script(const std::string& script, F done, const char* what) {
    std::string r;
    for (int i = 0; i < 200; ++i) {
      r = send(script);
      if (done(r)) return r;
      drain();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail(std::string("timed out waiting for ") + what);
  }

  // "上传学生座位信息", the class in the class database list, "导入数据", its message box's OK,
  // then the window closed as its close button would.
  void import_class() {
    click("[bench_find . 上传学生座位信息]");
    wait_for_script("winfo exists .upload_window", [](const std::string& r) { return r == "1"; }, "the upload window");
    wait_for_script(
        "set bench_t [bench_find_class [bench_find .upload_window 班级库管理] Treeview];"
        " if {$bench_t ne {}} {$bench_t children {}}",
        [](const std::string& r) { return !r.empty(); }, "the class list");
    send("$bench_t selection set [lindex [$bench_t children {}] 0]");
    send("update");
    click("[bench_find .upload_window 导入数据]");
    const std::string box =
        wait_for_script("bench_message_box .", [](const std::string& r) { return !r.empty(); }, "the import's message");
    click(box + ".ok");
    wait_for_script("bench_message_box .", [](const std::string& r) { return r.empty(); }, "the message to close");
    send("set p [wm protocol .upload_window WM_DELETE_WINDOW];"
         " if {$p ne {}} {uplevel #0 $p} else {destroy .upload_window}");
    wait_for_script("winfo exists .upload_window", [](const std::string& r) { return r == "0"; }, "the upload window to close");
  }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::Process> process_;
  std::unique_ptr<tk::Interp> tcl_;
  std::string app_, button_;
};

// The measuring window of a sender that has just started: CPU of `pid` (and of the X server)
// from kWarmUp to one second before `seconds` have passed.
struct Window {
  double from = 0, to = 0, cpu = 0, x_cpu = 0;
  std::map<int, CpuStat> threads0, threads1;
};

template <class F>
Window measure_window(pid_t pid, double seconds, F between) {
  Window w;
  const pid_t x = xvfb_pid();
  wait_seconds(kWarmUp, between);
  w.threads0 = thread_cpu(pid);
  w.from = peers::steady_seconds();
  const double cpu0 = cpu_seconds(pid), x0 = x ? cpu_seconds(x) : 0;
  wait_seconds(seconds - kWarmUp - 1, between);
  w.to = peers::steady_seconds();
  w.cpu = cpu_seconds(pid) - cpu0;
  w.x_cpu = x ? cpu_seconds(x) - x0 : 0;
  w.threads1 = thread_cpu(pid);
  return w;
}

bool stopped_since(const std::vector<peers::SbDatagram>& ds, double since) {
  for (auto it = ds.rbegin(); it != ds.rend() && it->at >= since; ++it)
    if (it->type == peers::kSbStop && it->total == 0) return true;
  return false;
}

Measure measure_console(Console& console, double seconds, int netns) {
  Measure m;
  m.name = "console (whole process)";
  peers::SbReceiver rx(8900, "0.0.0.0", netns);
  std::set<int> before;
  for (auto& [tid, s] : thread_cpu(console.pid())) before.insert(tid);
  const double pressed = peers::steady_seconds();
  console.press();
  if (!rx.wait_for([](const auto& ds) { return !peers::of_type(ds, peers::kSbHead).empty(); }, 30))
    console.fail("the console sent no frame (its button reads " + console.button_text() + ")");
  // The window opens kWarmUp after the first frame and closes a second before `seconds` have
  // passed since the button.
  const Window w = measure_window(console.pid(), seconds - (peers::steady_seconds() - pressed), [&] { console.drain(); });
  const double stop_at = peers::steady_seconds();
  console.press();
  if (!rx.wait_for([&](const auto& ds) { return stopped_since(ds, stop_at); }, 30))
    console.fail("the console did not stop its broadcast");
  for (int i = 0; i < 100 && console.button_text() != "全屏广播"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  m.seconds = w.to - w.from;
  m.cpu = w.cpu;
  m.x_cpu = w.x_cpu;
  for (auto& [tid, s1] : w.threads1) {
    auto s0 = w.threads0.find(tid);
    const double used = s1.seconds - (s0 == w.threads0.end() ? 0 : s0->second.seconds);
    if (!before.count(tid)) {
      m.own_threads_cpu += used;
      m.own_threads += 1;
    }
    m.busiest.push_back({used, s1.comm + "/" + std::to_string(tid) + (before.count(tid) ? "" : " (new)")});
  }
  std::sort(m.busiest.rbegin(), m.busiest.rend());
  const auto ds = rx.snapshot();
  count_wire(ds, w.from, w.to, m);
  analyse_console(ds, w.from, w.to, m);
  return m;
}

Measure measure_ffmpeg(const std::string& name, const std::vector<std::string>& argv, double seconds, int netns) {
  Measure m;
  m.name = name;
  peers::SbReceiver rx(8900, "0.0.0.0", netns);
  testsupport::ProcOptions opts;
  opts.timeout_s = seconds + 30;
  testsupport::Process p(argv, opts);
  const Window w = measure_window(p.pid(), seconds, [&] { p.out(); });
  p.kill(SIGTERM);
  p.wait(20);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the last datagrams in flight
  m.seconds = w.to - w.from;
  m.cpu = w.cpu;
  m.x_cpu = w.x_cpu;
  const auto ds = rx.snapshot();
  count_wire(ds, w.from, w.to, m);
  analyse_mjpeg(ds, w.from, w.to, m);
  return m;
}

std::vector<std::string> ffmpeg_grab(const std::string& display) {
  return {"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab", "-framerate", "10",
          "-video_size", "1920x1080", "-i", display + "+0,0"};
}

// The -q:v whose luminance table is nearest the console's at `quality`, from one frame each.
int matched_qv(const std::string& display, int quality, double* ours, double* theirs) {
  *ours = mean(testsupport::scaled_quant(testsupport::standard_luma_quant(), quality));
  int best = 0;
  double best_gap = 1e9;
  testsupport::TempDir tmp;
  const std::string file = (tmp / "qv.jpg").string();
  for (int q = 2; q <= 20; ++q) {
    auto argv = ffmpeg_grab(display);
    argv.insert(argv.end(), {"-frames:v", "1", "-c:v", "mjpeg", "-q:v", std::to_string(q), "-y", "-f", "mjpeg", file});
    testsupport::run_process(argv);
    auto mk = testsupport::read_jpeg_markers(testsupport::read_text(file));
    if (!mk || mk->quant.empty()) continue;
    const double m = mean(mk->quant.begin()->second);
    if (std::abs(m - *ours) < best_gap) best_gap = std::abs(m - *ours), best = q, *theirs = m;
  }
  return best;
}

std::vector<std::string> ffmpeg_send(const std::string& display, int width, const std::vector<std::string>& rate) {
  auto ff = ffmpeg_grab(display);
  ff.insert(ff.end(), {"-vf", "scale=" + std::to_string(width) + ":-2", "-c:v", "mjpeg"});
  ff.insert(ff.end(), rate.begin(), rate.end());
  ff.insert(ff.end(), {"-r", "10", "-threads", "1", "-f", "mjpeg", "udp://10.9.0.255:8900?broadcast=1&pkt_size=1460"});
  return ff;
}

void print_table(const std::vector<const Measure*>& ms) {
  std::printf("| sender | frames/s | datagrams/s | Mbit/s | KB/frame | mean luma quantiser | CPU ms/frame | "
              "frames per CPU-s | CPU of one core | X server ms/frame |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Measure* m : ms)
    std::printf("| %s | %.2f | %.0f | %.2f | %.1f | %.1f | %.2f | %.1f | %.1f %% | %.2f |\n", m->name.c_str(), m->fps(),
                m->datagrams / m->seconds, m->mbit(), m->jpeg_bytes / std::max(1.0, m->frames) / 1024,
                m->luma_frames ? m->luma_q / m->luma_frames : 0, m->cpu_per_frame() * 1e3, m->cpu ? m->frames / m->cpu : 0,
                m->cpu / m->seconds * 100, m->frames ? m->x_cpu / m->frames * 1e3 : 0);
}

double ratio(double a, double b) { return b ? a / b : 0; }

void print_ratios(const Measure& c, const Measure& f) {
  std::printf("console / %s: frames/s %.3f, datagrams/s %.3f, bytes/s %.3f, CPU per frame %.3f, frames per CPU-second %.3f\n",
              f.name.c_str(), ratio(c.fps(), f.fps()), ratio(c.datagrams / c.seconds, f.datagrams / f.seconds),
              ratio(c.bytes / c.seconds, f.bytes / f.seconds), ratio(c.cpu_per_frame(), f.cpu_per_frame()),
              ratio(c.frames / c.cpu, f.frames / f.cpu));
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    std::fprintf(stderr, "DISPLAY must name the screen to broadcast\n");
    return 1;
  }
  std::map<std::string, std::string> env{{"DISPLAY", display}};
  if (const char* x = std::getenv("XVFB_PID")) env["XVFB_PID"] = x;
  if (auto rc = peers::run_benchmark_in_classroom(argc, argv, rounds * (3 * seconds + 60) + 180, env)) return *rc;
  peers::ClassroomNet net;
  const shell::Constants defaults;
  double ours_q = 0, theirs_q = 0;
  const int qv = matched_qv(display, static_cast<int>(defaults.SB_DYN_QUALITY), &ours_q, &theirs_q);
  if (!qv) {
    std::fprintf(stderr, "ffmpeg gave no picture\n");
    return 1;
  }
  std::printf("screen %s 1920x1080, %.0f s per sender (the first %.0f s not measured), %d round(s)\n", display, seconds,
              kWarmUp, rounds);
  std::printf("console: %s (a copy in a program folder of its own)\n", TAVREL_EXE);
  std::printf("quality: console SB_DYN_QUALITY %lld (mean luminance quantiser %.1f), ffmpeg -q:v %d (%.1f)\n\n",
              static_cast<long long>(defaults.SB_DYN_QUALITY), ours_q, qv, theirs_q);
  std::fflush(stdout);

  Console console(display);
  bool all_ok = true;
  for (int r = 1; r <= rounds; ++r) {
    Measure ours = measure_console(console, seconds, net.student_netns());
    int width = 0, most = 0;
    for (auto [w, n] : ours.widths)
      if (w != 1920 && n > most) most = n, width = w;  // the moving tier's most used width
    if (!width) width = static_cast<int>(defaults.SB_DYN_WIDTH);
    const auto ff_q = ffmpeg_send(display, width, {"-q:v", std::to_string(qv)});
    Measure by_q = measure_ffmpeg("ffmpeg -q:v " + std::to_string(qv), ff_q, seconds + 1, net.student_netns());
    const long long bitrate = std::llround(ours.bytes * 8 / ours.seconds);
    const std::string b = std::to_string(bitrate);
    const auto ff_b = ffmpeg_send(display, width, {"-b:v", b, "-maxrate", b, "-bufsize", std::to_string(bitrate / 5)});
    Measure by_b = measure_ffmpeg("ffmpeg -b:v " + text::cformat("%.2fM", bitrate / 1e6), ff_b, seconds + 1,
                                  net.student_netns());

    std::printf("round %d: %.0f s measured per sender\n", r, ours.seconds);
    std::printf("ffmpeg: %s\n", text::join(ff_q, " ").c_str());
    std::printf("ffmpeg: %s\n", text::join(ff_b, " ").c_str());
    std::string widths;
    for (auto [w, n] : ours.widths) widths += " " + std::to_string(w) + ":" + std::to_string(n);
    std::printf("console's frame widths (width:frames):%s\n\n", widths.c_str());
    print_table({&ours, &by_q, &by_b});
    std::printf("\nconsole: the %d threads started since its button was pressed (the broadcast's) %.1f %% of one core, "
                "the rest of the process %.1f %%; busiest threads:",
                ours.own_threads, ours.own_threads_cpu / ours.seconds * 100,
                (ours.cpu - ours.own_threads_cpu) / ours.seconds * 100);
    for (std::size_t i = 0; i < std::min<std::size_t>(6, ours.busiest.size()); ++i)
      std::printf("%s %s %.1f %%", i ? "," : "", ours.busiest[i].second.c_str(), ours.busiest[i].first / ours.seconds * 100);
    std::printf("\n");
    print_ratios(ours, by_q);
    print_ratios(ours, by_b);
    const double target_fps = static_cast<double>(defaults.SB_TARGET_FPS);
    const bool fps_ok = ours.fps() >= 0.95 * target_fps;
    const bool pps_ok = ours.datagrams / ours.seconds <= static_cast<double>(defaults.SB_MAX_PPS.load());
    const bool core_ok = ours.cpu / ours.seconds <= 1.0;
    const bool peer_ok = ours.frames / ours.cpu >= by_q.frames / by_q.cpu;
    std::printf("targets: %.0f frames/s %s, within %lld datagrams/s %s, at most one core %s, at least ffmpeg's frames "
                "per CPU-second (-q:v) %s\n\n",
                target_fps, fps_ok ? "met" : "NOT met", static_cast<long long>(defaults.SB_MAX_PPS.load()),
                pps_ok ? "met" : "NOT met", core_ok ? "met" : "NOT met", peer_ok ? "met" : "NOT met");
    std::fflush(stdout);
    all_ok = all_ok && fps_ok && pps_ok && core_ok && peer_ok;
  }
  return all_ok ? 0 : 2;
}
