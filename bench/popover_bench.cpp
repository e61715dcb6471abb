// The popover card: time from the bridge call that hands over the rows to the first painted
// frame of the card, on Qt's offscreen platform (set QT_QPA_PLATFORM=offscreen).
//
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVT_BUILD_TESTS=OFF
//   ninja -C build/bench popover_bench
//   QT_QPA_PLATFORM=offscreen build/bench/bench/popover_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>

#include <QApplication>
#include <string>

#include "platform/native_bridge.h"
#include "platform/qt/popover_qt.h"

namespace vt {
namespace {

int qtArgc = 1;
char qtArg0[] = "popover_bench";
char* qtArgv[] = {qtArg0, nullptr};

std::string rowsJSON(int items) {
  std::string s =
      R"([{"id":"a1","role":"account","label":"Ann Example","enabled":true,"subtitle":"ann@example.com"},)"
      R"({"role":"separator","label":"","enabled":false},{"role":"header","label":"Tools","enabled":false})";
  for (int i = 0; i < items; ++i) {
    s += R"(,{"id":"b)" + std::to_string(i) + R"(","role":"item","label":"Row number )" + std::to_string(i) +
         R"(","icon":"vpn","enabled":true,"depth":1)" +
         (i % 3 == 0 ? R"(,"control":"switch","checked":true)" : "") + "}";
  }
  return s + "]";
}

void BM_ShowToFirstPaint(benchmark::State& state) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (!QCoreApplication::instance()) new QApplication(qtArgc, qtArgv);
  const std::string json = rowsJSON(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    vt_tray_show_popover(nullptr, json.c_str());
    int spins = 0;
    while (popover::paintCount() == 0 && spins++ < 100000) QCoreApplication::processEvents();
    if (popover::paintCount() == 0) {
      state.SkipWithError("the card was never painted");
      break;
    }
    state.PauseTiming();
    vt_tray_hide_popover(nullptr);
    while (popover::currentPanel()) QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShowToFirstPaint)->Arg(5)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vt
