// The map2d command's results file: every map of a batch, and the maps as read, in one ROOT
// file that replaces the previous results only when the batch is complete.
#include "Map2DIOInternal.h"

#include <TDirectory.h>
#include <TFile.h>
#include <TNamed.h>

#include <cstdio>

namespace Map2DIO {
namespace detail {

ResultsFile::ResultsFile(const std::string& file) : target_(file), out_("WriteROOT", file)
{
   if (!out_.Ok()) return;
   TDirectory::TContext keep;
   QuietROOT quiet(QuietROOT::kEveryMessage);
   file_.reset(TFile::Open(out_.Path().c_str(), "RECREATE"));
   if (!file_ || file_->IsZombie() || quiet.ErrorSeen()) {
      fprintf(stderr, "map2d: %s cannot be written.\n", file.c_str());
      file_.reset();
      out_.Abandon();
      return;
   }
   inputs_ = file_->mkdir("input", "the maps as read");
}

ResultsFile::~ResultsFile() = default;

void ResultsFile::Add(const std::string& summary, const TObject* result, const TObject* input, const std::string& name)
{
   summary_ += summary + "\n";
   if (!Ok() || !result) return;
   TDirectory::TContext keep;
   QuietROOT quiet(QuietROOT::kEveryMessage);
   file_->WriteTObject(result, name.c_str());
   inputs_->WriteTObject(input, name.c_str());
   file_->Flush(); // on disk now: a crash later loses no finished map (ROOT recovers the keys)
   Check(quiet.ErrorSeen());
}

bool ResultsFile::Finish(const std::string& pipeline, const std::string& stopped)
{
   if (!Ok()) return false;
   {
      TDirectory::TContext keep;
      QuietROOT quiet(QuietROOT::kEveryMessage);
      TNamed steps("pipeline", pipeline.c_str()), lines("summary", (summary_ + stopped).c_str());
      file_->WriteTObject(&steps);
      file_->WriteTObject(&lines);
      file_->Close();
      Check(quiet.ErrorSeen());
   }
   if (!Ok()) return false;
   if (!stopped.empty()) out_.Retarget(PartialName());
   return out_.Commit();
}

std::string ResultsFile::PartialName() const
{
   const size_t slash = target_.find_last_of('/'), dot = target_.find_last_of('.');
   const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
   return (hasExt ? target_.substr(0, dot) : target_) + ".partial.root";
}

void ResultsFile::Check(bool errorSeen)
{
   if (failed_ || !(errorSeen || file_->TestBit(TFile::kWriteError))) return;
   failed_ = true;
   fprintf(stderr, "map2d: writing %s failed (is the disk full?); it is left as it was.\n", target_.c_str());
}

} // namespace detail
} // namespace Map2DIO
