// The benchmarks' main: runs them as the library's own main does and ends with status 1 when a
// case reported an error (SkipWithError), so that a test run notices a benchmark that no longer
// measures what it names.
#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Passes everything on to the reporter that --benchmark_format asks for, noting failed runs.
class ErrorNotingReporter final : public benchmark::BenchmarkReporter {
 public:
  explicit ErrorNotingReporter(benchmark::BenchmarkReporter* inner) : inner_(inner) {}

  bool ReportContext(const Context& context) override { return inner_->ReportContext(context); }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed_ = failed_ || run.error_occurred;
    inner_->ReportRuns(runs);
  }
  void Finalize() override { inner_->Finalize(); }

  bool failed() const { return failed_; }

 private:
  benchmark::BenchmarkReporter* inner_;  // the library's, which it keeps for the program's life
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNotingReporter reporter(benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
