#pragma once
// Dataset quality selection: the public surface used by recording, finalisation and tools.
//   quality_config.h      DatasetQualityConfig
//   action_signature.h    analyze_action, ActionQualityInfo
//   visual_fingerprint.h  compute_visual_fingerprint, visual_distance
//   online_selector.h     QualityCandidate, QualitySelectionResult, OnlineQualitySelector
//   enrichment.h          DatasetQualityStats, enrich_*, write_quality_index, QUALITY_INDEX_FILENAME
//   optimize.h            optimize_dataset
//
// Members a sample record gains here: `quality_tags` (from the selector, sorted and distinct when
// written), and in the final pass `time_since_prev_kept`, `action_dt`, `sequence_id`,
// `quality_signature` and `sample_weight`.
#include "recorder/dataset_quality/action_signature.h"
#include "recorder/dataset_quality/enrichment.h"
#include "recorder/dataset_quality/online_selector.h"
#include "recorder/dataset_quality/optimize.h"
#include "recorder/dataset_quality/quality_config.h"
#include "recorder/dataset_quality/visual_fingerprint.h"
