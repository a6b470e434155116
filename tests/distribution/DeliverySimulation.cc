/*
 * Builds and runs one seeded simulation of instruction lives. A Workload fills the SimWorld with
 * weighted kinds of instruction, seeding some files on disk up front. A Simulation then drives one
 * SiteDelivery per site, cycle after cycle, with faults on for a planned number of cycles and off
 * afterwards. A crash or a stop throws away every delivery and store, so the next cycle rebuilds
 * them from the disk. The run ends once every life has ended and nothing but the web side's data
 * files is left in the site or sent folders, or once a bound of quiet cycles has passed; Judge
 * then files its violations.
 */
#include "distribution/DeliverySimulation.h"

#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <utility>

#include "distribution/SimSeams.h"
#include "distribution/SiteDelivery.h"

namespace velm::sim {
namespace {

// Passed to the job as orphan_drops and also widens the quiet bound in Run by 2 * (3 + 1) = 8
// cycles.
constexpr int kOrphanDrops = 3;  // the job's default
// Instructions made durable together: each on its own, small groups, the job's default.
constexpr int kGroupSizes[] = {1, 2, 3, 16};

// How instructions are made, and how often.
struct KindWeight {
  // Both the label counted in the report's kinds and the exact string Add compares against to
  // build the life.
  const char* name;
  // Relative odds: the weights add up to 92, so "print" is drawn with chance 22/92.
  int weight;
};
// Names must match Add's comparisons; a name that matches none, such as "unsafe file name", takes
// Add's final else branch.
constexpr KindWeight kKinds[] = {
    {"print", 22},
    {"interface", 16},
    {"interface, two files", 10},
    {"other device type", 4},
    {"data named in another case", 6},
    {"data file shared", 6},
    {"data never arrives", 5},
    {"delivered by the web side", 4},
    {"no such queue", 5},
    {"invalid copies", 3},
    {"target is a folder", 4},
    {"Windows drive", 2},
    {"unsafe file name", 3},
    {"in both folders, left by an earlier release", 2},
};

// Draws the run's sites, listing limit and ordering, then appends each instruction's Life to
// world_.lives. For some kinds it also puts files or folders on the simulated disk before the
// first cycle.
class Workload {
 public:
  // The run seed is mixed with a constant so these draws differ from those of the plan generator,
  // which starts from the same seed.
  Workload(SimWorld& world, uint64_t seed) : world_(world), random_(seed ^ 0x776f726bull) {}

  // The instructions of the run, arriving during its first `cycles` cycles.
  std::vector<std::string> Make(int cycles) {
    // One or two sites, named S1 and S2; instructions are spread over them uniformly.
    const int sites = random_.Between(1, 2);
    world_.listing_limit = random_.Between(3, 12);
    world_.order = static_cast<SimWorld::Order>(random_.Below(3));
    const int count = random_.Between(4, 14);
    int total = 0;
    for (const KindWeight& kind : kKinds) total += kind.weight;
    // For each instruction, a weighted pick walks kKinds, subtracting weights until the draw falls
    // inside one. For example, a draw of 30 passes print (30 - 22 = 8) and stops at interface,
    // since 8 < 16.
    for (int n = 0; n < count; ++n) {
      const std::string site = "S" + std::to_string(1 + random_.Below(sites));
      int pick = static_cast<int>(random_.Below(total));
      const KindWeight* kind = kKinds;
      while (pick >= kind->weight) pick -= (kind++)->weight;
      Add(site, kind->name, cycles);
    }
    // Every site is returned, even one that drew no instruction, so the job still visits it.
    std::vector<std::string> names;
    for (int n = 1; n <= sites; ++n) names.push_back("S" + std::to_string(n));
    return names;
  }

 private:
  // Some lives are due at cycle 0; the rest arrive within the faulty window, because cycles is the
  // number of faulty cycles.
  int Arrival(int cycles) { return random_.Chance(400000) ? 0 : random_.Between(0, cycles - 1); }

  // Ids count up from 1 within a Workload, so every generated name (r<id>.ini, r<id>.dat, D<id>)
  // is unique in the run.
  Life Base(const std::string& site, const std::string& kind, int cycles) {
    Life life;
    life.id = ++last_id_;
    life.site = site;
    life.kind = kind;
    life.name = "r" + std::to_string(life.id) + ".ini";
    life.ins.Site = site;
    life.ins.DevCode = "D" + std::to_string(life.id);
    life.ins.DataFileName = "r" + std::to_string(life.id) + ".dat";
    life.arrives = Arrival(cycles);
    return life;
  }

  // Content unique to the life, part and site, so an output can be matched to the instruction that
  // asked for it.
  static std::string Bytes(const Life& life, int part) {
    return "report " + std::to_string(life.id) + " part " + std::to_string(part) + " for " +
           life.site;
  }

  // A queue of "NOQ<id>" is never added to world_.printers. Copies of zero or less still count as
  // one expected output.
  void AsPrint(Life& life, int copies, bool queue) {
    life.ins.DevType = "P";
    life.ins.Copies = copies;
    life.printer = (queue ? "Q" : "NOQ") + std::to_string(life.id);
    life.ins.RemotePrinterName = life.printer;
    if (queue) world_.printers.insert(life.printer);
    life.copies = copies <= 0 ? 1 : copies;
  }

  // The subfolder F0 to F2 comes from id % 3, so several lives write into the same folder. For id
  // 7 the instruction names OUT\F1 with t7.txt, and the expected target is kRootFolder +
  // "OUT/F1/t7.txt", holding part 1.
  void AsInterface(Life& life, bool two) {
    const std::string id = std::to_string(life.id);
    const std::string sub = "F" + std::to_string(life.id % 3);
    life.ins.DevType = "O";
    life.ins.RemotePath = "OUT\\" + sub;
    life.ins.RemoteFileName = "t" + id + ".txt";
    const std::string folder = std::string(kRootFolder) + "OUT/" + sub + "/";
    life.targets = {{folder + life.ins.RemoteFileName, Bytes(life, 1)}};
    if (two) {
      life.ins.DataFileName2 = "r" + id + "b.dat";
      life.ins.RemoteFileName2 = "t" + id + "b.txt";
      life.targets.emplace_back(folder + life.ins.RemoteFileName2, Bytes(life, 2));
    }
  }

  // The server lists the instruction file, then its data files.
  void List(Life& life, bool with_data = true) {
    // The instruction file is always files[0] and its first data file files[1]; Add and Exempt
    // rely on these positions.
    life.files = {{life.name, IniText(life.ins)}};
    // Lists the instruction alone, so its data never appears on the server.
    if (!with_data) return;
    life.files.emplace_back(life.ins.DataFileName, Bytes(life, 1));
    if (!life.ins.DataFileName2.empty()) {
      life.files.emplace_back(life.ins.DataFileName2, Bytes(life, 2));
    }
  }

  void Add(const std::string& site, const std::string& kind, int cycles) {
    Life life = Base(site, kind, cycles);
    if (kind == "print") {
      AsPrint(life, random_.Between(0, 3), true);
      List(life);
    } else if (kind == "interface" || kind == "interface, two files") {
      AsInterface(life, kind != "interface");
      List(life);
    } else if (kind == "other device type") {
      life.ins.DevType = "X";
      List(life);
    } else if (kind == "data named in another case") {
      AsInterface(life, false);
      List(life);
      // Only the instruction text is rewritten to name R<id>.DAT; the listed data file keeps
      // r<id>.dat. The life still counts as one that can succeed.
      life.ins.DataFileName = "R" + std::to_string(life.id) + ".DAT";
      life.files[0].second = IniText(life.ins);
    } else if (kind == "data file shared") {
      // A second life with its own id and its own arrival draw, sharing one data file with the
      // first.
      Life other = Base(site, kind, cycles);
      const std::string shared = "sh" + std::to_string(life.id) + ".dat";
      for (Life* one : {&life, &other}) {
        // The first life is always an interface; the second is an interface or a one-copy print by
        // chance.
        if (one == &life || random_.Chance(500000)) {
          AsInterface(*one, false);
        } else {
          AsPrint(*one, 1, true);
        }
        one->ins.DataFileName = shared;
        List(*one);
        // Both lives carry the first life's bytes, as file content and as expected output, so
        // either one's output can be checked against the shared file.
        one->files[1].second = Bytes(life, 1);
        if (!one->targets.empty()) one->targets[0].second = Bytes(life, 1);
      }
      // The partner is pushed before the first life, so it comes earlier in world_.lives.
      world_.lives.push_back(std::move(other));
    } else if (kind == "data never arrives") {
      AsInterface(life, false);
      List(life, false);
      life.can_succeed = false;
    } else if (kind == "delivered by the web side") {
      AsInterface(life, false);
      List(life);
      // No output is expected here. Its instruction is put in the web-sent folder and flushed, so
      // a power loss cannot undo it.
      life.targets.clear();
      life.web_sent = true;
      world_.disk.Put(WebSentFolderOf(site), life.name, IniText(life.ins));
      world_.disk.Flush(WebSentFolderOf(site));
    } else if (kind == "no such queue") {
      AsPrint(life, random_.Between(1, 3), false);
      List(life);
      life.can_succeed = false;
    } else if (kind == "invalid copies") {
      // Either a negative count or an excessive one; both must fail, so nothing is counted as
      // asked.
      AsPrint(life, random_.Chance(500000) ? -2 : 10000, true);
      List(life);
      life.can_succeed = false;
    } else if (kind == "target is a folder") {
      AsInterface(life, false);
      List(life);
      // A folder occupies the target's path, so writing the output file there cannot succeed.
      world_.disk.MakeFolder(life.targets[0].first + "/");
      life.can_succeed = false;
    } else if (kind == "Windows drive") {
      AsInterface(life, false);
      life.ins.RemotePath = "C:\\OUT";
      life.targets = {{"C:/OUT/" + life.ins.RemoteFileName, Bytes(life, 1)}};
      List(life);
      life.can_succeed = false;
    } else if (kind == "in both folders, left by an earlier release") {
      // Its output made and its file copied to sent/, but the copy left
      // waiting too: the earlier release moved it by copying and erasing.
      AsInterface(life, false);
      List(life);
      // Present from cycle 0, and its output already exists. made_before keeps Run and Judge from
      // counting it as asked.
      life.arrives = 0;
      life.made_before = true;
      const auto& [target, bytes] = life.targets[0];
      // The target's folder, up to and including its last '/'.
      const std::string folder = target.substr(0, target.rfind('/') + 1);
      world_.disk.MakeFolder(folder);
      world_.disk.Put(folder, life.ins.RemoteFileName, bytes);
      world_.disk.MakeFolder(SentFolderOf(site));
      world_.disk.Put(SentFolderOf(site), life.name, life.files[0].second);
      for (const auto& [name, content] : life.files) {
        world_.disk.Put(SiteFolderOf(site), name, content);
      }
      // All three folders are flushed so the seeded state is durable before any fault or power
      // loss.
      world_.disk.Flush(folder);
      world_.disk.Flush(SentFolderOf(site));
      world_.disk.Flush(SiteFolderOf(site));
    } else {  // an unsafe name
      AsInterface(life, false);
      // The target name climbs out of its folder with "..".
      life.ins.RemoteFileName = "..\\t" + std::to_string(life.id) + ".txt";
      List(life);
      life.can_succeed = false;
    }
    world_.lives.push_back(std::move(life));
  }

  SimWorld& world_;
  SimRandom random_;
  int last_id_ = 0;
};

// Owns the world, the simulated services shared by every site, and one store and SiteDelivery per
// site, created on first use.
class Simulation {
 public:
  // world_ is declared first, so it exists before the fakes that take it. faulty_cycles_ is drawn
  // before the Workload runs, because it bounds the arrival cycles.
  Simulation(uint64_t seed, const SimSwitches& switches, SimWorld::Keep keep)
      : world_(seed, switches), print_(world_), book_(world_), central_(world_), clock_(world_) {
    world_.keep = keep;
    report_.seed = seed;
    settings_.root_folder = kRootFolder;
    settings_.orphan_drops = kOrphanDrops;
    SimRandom plan(seed ^ 0x706c616eull);
    faulty_cycles_ = plan.Between(30, 90);
    // Picks one of the four group sizes per run.
    settings_.group_size = kGroupSizes[plan.Below(std::size(kGroupSizes))];
    sites_ = Workload(world_, seed).Make(faulty_cycles_);
  }

  SimReport Run() {
    size_t files = 0;
    for (const Life& life : world_.lives) files += life.files.size();
    // The allowance after the faults stop grows with listing pages and orphan drops. For 20 files
    // and a listing limit of 5: 12 + 2 * 5 + 8 = 30 cycles.
    const int quiet_bound =
        12 + 2 * static_cast<int>(files / world_.listing_limit + 1) + 2 * (kOrphanDrops + 1);
    int cycle = 0;
    for (;; ++cycle) {
      world_.cycle = cycle;
      // Done is checked only from the first quiet cycle, so no run ends while faults are still on.
      if (cycle == faulty_cycles_) world_.StopFaults();
      if (cycle >= faulty_cycles_ && Done()) break;
      if (cycle - faulty_cycles_ >= quiet_bound) {
        world_.Violation("not every instruction reached its end within " +
                         std::to_string(quiet_bound) + " cycles after the faults stopped");
        break;
      }
      // A life becomes pending in its arrival cycle, before the job runs in that cycle.
      for (Life& life : world_.lives) {
        if (life.arrives == cycle) life.pending = true;
      }
      world_.OpenWindows();
      RunJob();
      world_.MoveClock();
    }
    report_.cycles = cycle;
    report_.quiet_cycles = cycle - faulty_cycles_;
    Judge();
    report_.lives = static_cast<int>(world_.lives.size());
    for (const Life& life : world_.lives) {
      ++report_.kinds[life.kind];
      // Web-sent lives count as neither completable nor asked; lives made earlier are completable,
      // but their outputs are not asked.
      const bool can_complete = life.can_succeed && !life.web_sent;
      report_.can_complete += can_complete ? 1 : 0;
      report_.completed += life.end == "complete" ? 1 : 0;
      report_.asked += can_complete && !life.made_before
                           ? life.copies + static_cast<int>(life.targets.size())
                           : 0;
      report_.outputs += life.outputs;
    }
    report_.faults = world_.counts();
    report_.situations = world_.situations();
    report_.violations = world_.violations();
    report_.digest = world_.digest();
    report_.outside_digest = world_.outside_digest();
    report_.tail = world_.tail();
    return report_;
  }

 private:
  // Created on first use for each site. After Restart clears both maps, the next call builds a
  // fresh store and delivery over the same world.
  SiteDelivery& Delivery(const std::string& site) {
    std::unique_ptr<SiteDelivery>& delivery = deliveries_[site];
    if (!delivery) {
      stores_[site] = std::make_unique<SimStore>(world_, site);
      delivery = std::make_unique<SiteDelivery>(site, *stores_[site], print_, book_, central_,
                                                clock_, settings_);
    }
    return *delivery;
  }

  // The process ends: all it held in memory goes; the next cycle starts a new one.
  void Restart(const char* why) {
    world_.Trace("RESTART after ", why);
    deliveries_.clear();
    stores_.clear();
    ++report_.restarts;
    // Clears every life's told flag, since the new process starts without its memory.
    for (Life& life : world_.lives) life.told = false;
  }

  // One run of the job over its sites.
  void RunJob() {
    for (const std::string& site : sites_) {
      world_.StartSiteCycle(site);
      world_.disk.MakeFolder(SiteFolderOf(site));
      SiteDelivery& delivery = Delivery(site);
      bool stop = false;
      // Latches the first stop request so later polls in the same cycle keep answering true.
      const std::function<bool()> stop_pending = [&] {
        stop = stop || world_.StopRequest();
        return stop;
      };
      world_.Trace("CYCLE ", site);
      SiteDelivery::Report result;
      try {
        result = delivery.Cycle(stop_pending);
      } catch (const SimCrash& crash) {
        // A power loss keeps between none and all of the volatile changes, chosen by the fault
        // generator, and drops the rest.
        if (crash.power_loss) {
          const size_t lost =
              world_.disk.PowerLoss(world_.faults().Below(world_.disk.Volatile() + 1));
          world_.Trace("  ", lost, " changes lost");
        }
        world_.Forget();
        Restart("a crash");
        // The remaining sites are skipped for this cycle; they run again next cycle under the new
        // process.
        return;
      }
      // Pacing: progress claimed only when something moved on, and never
      // withheld when something reached the sent folder or its end.
      if (result.progressed && !world_.moved_on(site)) {
        world_.Violation(site + ": the cycle reported progress, yet nothing moved on");
      }
      if (!result.progressed && world_.ended(site)) {
        world_.Violation(site +
                         ": an instruction reached the sent folder or its end, yet the "
                         "cycle reported no progress");
      }
      // Either the cycle's own stop or a latched stop request ends the process the same way as a
      // crash.
      if (result.stop || stop) {
        // What it could not note (a full disk) it forgets as a crash would.
        world_.Forget();
        Restart(result.stop ? "the server's stop" : "a stop request");
        return;
      }
    }
  }

  // Matches only data files (index 1 on) of web-sent lives, by name alone, in whatever folder they
  // are found.
  bool Exempt(const std::string& name) const {
    // The web side's delivery leaves its data files, as the job always did.
    for (const Life& life : world_.lives) {
      if (!life.web_sent) continue;
      for (size_t k = 1; k < life.files.size(); ++k) {
        if (life.files[k].first == name) return true;
      }
    }
    return false;
  }

  // Only the site and sent folders are searched; output folders are not.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> left;
    for (const std::string& site : sites_) {
      for (const std::string& folder : {SiteFolderOf(site), SentFolderOf(site)}) {
        for (const std::string& name : world_.disk.Names(folder)) {
          if (!Exempt(name)) left.push_back(folder + name);
        }
      }
    }
    return left;
  }

  bool Done() const {
    for (const Life& life : world_.lives) {
      if (!life.ended) return false;
    }
    return Leftovers().empty();
  }

  void Judge() {
    for (const Life& life : world_.lives) {
      if (!life.ended) {
        world_.Violation(life.name + " (" + life.kind + ", site " + life.site +
                         ") never reached its end on the server");
      }
      // Same expected count as in Run's asked total. Each crash that forgot an output allows one
      // extra in allowed_extra.
      const int asked = life.can_succeed && !life.web_sent && !life.made_before
                            ? life.copies + static_cast<int>(life.targets.size())
                            : 0;
      if (life.outputs > asked + life.allowed_extra) {
        world_.Violation(life.name + " (" + life.kind + ") made its output " +
                         std::to_string(life.outputs) + " times; asked " + std::to_string(asked) +
                         ", crashes that forgot output: " + std::to_string(life.allowed_extra));
      }
    }
    for (const std::string& path : Leftovers()) world_.Violation(path + " left behind");
  }

  SimWorld world_;
  SimPrintPath print_;
  SimBook book_;
  SimCentral central_;
  SimClock clock_;
  DeliverySettings settings_;
  int faulty_cycles_ = 0;
  std::vector<std::string> sites_;
  // Stores are kept apart from deliveries because each delivery holds a reference to its store.
  std::map<std::string, std::unique_ptr<SimStore>> stores_;
  std::map<std::string, std::unique_ptr<SiteDelivery>> deliveries_;
  SimReport report_;
};

}  // namespace

// A fresh Simulation for each call, so the same seed and switches replay the same run.
SimReport SimulateLives(uint64_t seed, const SimSwitches& switches, SimWorld::Keep keep) {
  return Simulation(seed, switches, keep).Run();
}

}  // namespace velm::sim
