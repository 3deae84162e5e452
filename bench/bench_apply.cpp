// One apply through the database components, timed in-process: the start of
// the transaction, the three parameterised updates and the retaining commit,
// with the calls the program's apply command makes. The attach before it and
// the detach after it are not timed.
//
//   bench_apply DATABASE PASSWORD_FILE TEXT
//   prints: apply_us=<microseconds>, then the steps: start_us, exec1_us,
//   exec2_us, exec3_us (each with its first-time preparation), commit_us,
//   and cpu_us: the processor time this process itself spent in the apply
//   (the rest is waiting for the server)
#include "IBDatabase.h"
#include "IBQuery.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

namespace {

class TBenchRoot : public TComponent {
public:
    VCL_DECLARE_CLASS(TBenchRoot)
    explicit TBenchRoot(TComponent* AOwner) : TComponent(AOwner) {}
};

TIBQuery& MakeQuery(TBenchRoot& root, TIBDatabase& database, TIBTransaction& transaction,
                    const char* table)
{
    auto& query = CreateComponent<TIBQuery>(root);
    query.SetDatabase(&database);
    query.SetTransaction(&transaction);
    query.SetSQL({std::string("UPDATE ") + table, "SET SERIALNUM = :P00"});
    return query;
}

long long ProcessCpuMicros()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: bench_apply DATABASE PASSWORD_FILE TEXT\n");
        return 2;
    }
    try {
        TBenchRoot root(nullptr);
        auto& database = CreateComponent<TIBDatabase>(root);
        database.SetDatabaseName(argv[1]);
        database.SetParams({"user_name=SYSDBA"});
        database.SetPasswordFile(argv[2]);
        database.SetLoginPrompt(false);
        auto& transaction = CreateComponent<TIBTransaction>(root);
        transaction.SetDefaultDatabase(&database);
        TIBQuery* queries[] = {&MakeQuery(root, database, transaction, "CONTROLADORA"),
                               &MakeQuery(root, database, transaction, "LEITORA"),
                               &MakeQuery(root, database, transaction, "LEITORA36")};
        database.SetConnected(true);

        const std::string text = argv[3];
        std::chrono::steady_clock::time_point marks[6];
        const long long cpuStart = ProcessCpuMicros();
        marks[0] = std::chrono::steady_clock::now();
        if (!transaction.InTransaction())
            transaction.StartTransaction();
        marks[1] = std::chrono::steady_clock::now();
        for (int i = 0; i < 3; ++i) {
            queries[i]->ParamByName("P00").SetAsString(text);
            queries[i]->ExecSQL();
            marks[2 + i] = std::chrono::steady_clock::now();
        }
        transaction.CommitRetaining();
        marks[5] = std::chrono::steady_clock::now();
        const long long cpu = ProcessCpuMicros() - cpuStart;

        const auto micros = [&marks](int from, int to) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::microseconds>(marks[to] - marks[from])
                    .count());
        };
        std::printf("apply_us=%lld\nstart_us=%lld\nexec1_us=%lld\nexec2_us=%lld\n"
                    "exec3_us=%lld\ncommit_us=%lld\ncpu_us=%lld\n",
                    micros(0, 5), micros(0, 1), micros(1, 2), micros(2, 3), micros(3, 4),
                    micros(4, 5), cpu);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_apply: %s\n", e.what());
    }
    return 1;
}
