#include "data/components.h"

namespace tessaly::data {

void TDataSet::Close() {
  if (!active_) return;
  setActive(false);
  emit afterClose();
}

void TDataSet::setActive(bool active) {
  if (active_ == active) return;
  active_ = active;
  emit stateChanged();
}

void TDataSource::setDataSet(TDataSet* dataset) {
  if (dataset_ == dataset) return;
  QObject::disconnect(state_link_);
  dataset_ = dataset;
  if (dataset_)
    state_link_ = connect(dataset_, &TDataSet::stateChanged, this, &TDataSource::dataChanged);
  emit dataChanged();
}

}  // namespace tessaly::data
