# Fails when a source file of core/ writes, creates, removes, renames or changes the mode of a file
# by its path, outside the short list below. Inside a project every such change goes through the
# descriptor writer (TreeWriter, core/projects/project_writer.hpp), which enters each folder without
# following a link, so that a folder swapped for a link or moved meanwhile can never send a write
# or a removal outside the project. The list names each file that may still do so together with
# the call, and why it is safe there: each one writes where no project is. An entry that no longer
# matches a call fails too, so the list stays as short as the code allows.
# Run as `cmake -DSOURCE_DIR=<repo> -P check_path_writes.cmake`.
cmake_minimum_required(VERSION 3.25)

# The path-based writers of platform/ and the standard library (a member call through a writer or
# an open folder, `x.remove_file(`, is not one of them).
set(call_pattern
    "(^|[^.>_A-Za-z0-9:])(write_file_atomic|replace_file_contents|write_file_contents|remove_file|remove_empty_folder|remove_tree|rename_no_replace|create_folders|create_folder_exclusive|create_private_folder|write_json_store|remove_quietly|remove_atomic_temporaries_beside|remove_atomic_temporaries_in)\\(|ExclusiveFile::create_truncated|(std::filesystem|fs)::(remove|remove_all|rename|create_directory|create_directories|copy|copy_file|copy_symlink|permissions|resize_file|create_symlink|create_directory_symlink|create_hard_link)\\(|ofstream|fopen\\([^\"]*\"[wa]|Creation::Create[A-Za-z]*|k_private_new_file")

# "<file>|<call>" pairs allowed to write by path, each with the reason it is safe.
set(allowed
    # The data folder's own files: the registry, sessions, reviews, proposals, visual reviews.
    "core/backend/backend.cpp|create_folders"             # makes the data and temporary folders
    "core/backend/backend.cpp|std::filesystem::create_directories" # a data sub-folder at start-up
    "core/backend/state_store.cpp|create_folders"         # the data folder of every store
    "core/projects/registry.cpp|write_json_store"          # the registry file in the data folder
    "core/projects/registry.cpp|rename_no_replace"         # renames a project folder itself in its parent
    "core/agent/sessions.cpp|write_json_store"             # the sessions file in the data folder
    "core/agent/agent_executable.cpp|write_file_atomic"    # the agent path file in the data folder
    "core/review/review_store.cpp|write_file_atomic"       # review files and blobs in the data folder
    "core/review/review_store.cpp|remove_file"             # review files and blobs in the data folder
    "core/review/review_store.cpp|create_folders"          # a review's blob folder in the data folder
    "core/review/review_store.cpp|remove_tree"             # a review's blob folder in the data folder
    "core/review/pending_review.cpp|remove_file"           # the acceptance intent in the data folder
    "core/review/history_acceptance.cpp|write_file_atomic" # the acceptance intent in the data folder
    "core/review/history_acceptance.cpp|remove_file"       # the acceptance intent in the data folder
    "core/proposals/proposal_store.cpp|create_folders"     # a proposal's folder in the data folder
    "core/proposals/proposal_store.cpp|write_json_store"   # a proposal's record in the data folder
    "core/proposals/proposal_store.cpp|remove_tree"        # a proposal's folder in the data folder
    "core/proposals/proposal_repair.cpp|create_folders"    # a proposal's folder in the data folder
    "core/proposals/proposal_application.cpp|write_file_atomic" # the application journal (data folder)
    "core/proposals/proposal_application.cpp|remove_file"  # the application journal (data folder)
    "core/proposals/application_recovery.cpp|remove_atomic_temporaries_in" # a proposal's folder
    "core/proposals/application_recovery.cpp|remove_file"  # the application journal (data folder)
    "core/proposals/application_rollback.cpp|remove_file"  # the application journal (data folder)
    "core/proposals/application_rollback.cpp|remove_atomic_temporaries_in" # a proposal's folder
    "core/proposals/proposal_operations.cpp|remove_file"   # the application journal (data folder)
    "core/proposals/proposal_operations.cpp|remove_atomic_temporaries_in" # a proposal's folder
    "core/proposals/proposal_workspace.cpp|create_folders" # a proposal's workspace in the data folder
    "core/proposals/proposal_workspace.cpp|Creation::CreateNew" # a proposal's workspace (data folder)
    "core/proposals/proposal_workspace.cpp|std::filesystem::create_hard_link" # the workspace's blobs
    "core/proposals/proposal_workspace.cpp|remove_tree"    # a proposal's workspace in the data folder
    "core/visual/visual_state.cpp|write_json_store"        # visual review state in the data folder
    "core/visual/artifact_store.cpp|create_folders"        # visual artifacts in the data folder
    "core/visual/artifact_store.cpp|write_file_contents"   # visual artifacts in the data folder
    "core/visual/artifact_store.cpp|write_file_atomic"     # visual artifacts in the data folder
    "core/visual/artifact_build.cpp|remove_tree"           # visual artifacts in the data folder
    "core/visual/artifact_build.cpp|write_json_store"      # visual artifacts in the data folder
    "core/visual/artifact_build.cpp|write_file_contents"   # visual artifacts in the data folder
    "core/visual/artifact_build.cpp|std::filesystem::rename" # visual artifacts in the data folder
    "core/visual/artifact_build.cpp|std::filesystem::create_directory" # an artifact's work folder
    "core/visual/artifact_build.cpp|remove_quietly"        # an artifact's work folder
    "core/visual/visual_report.cpp|remove_tree"            # visual artifacts in the data folder
    "core/templates/template_preview.cpp|replace_file_contents" # the preview cache (data folder)
    "core/templates/template_preview.cpp|std::filesystem::remove" # the preview cache (data folder)
    "core/templates/template_preview.cpp|std::filesystem::rename" # the preview cache (data folder)
    "core/templates/template_preview.cpp|create_folders"   # the preview cache (data folder)
    "core/templates/template_preview.cpp|std::filesystem::create_directory" # work folder in temp
    "core/templates/template_preview.cpp|remove_tree"      # its work folder in the temporary folder
    # The temporary folder and downloads: work folders and files no project holds.
    "core/latex/pdf_export.cpp|remove_quietly"             # its work folder in the temporary folder
    "core/latex/pdf_export.cpp|create_private_folder"      # its work folder in the temporary folder
    "core/latex/pdf_export.cpp|Creation::CreateOrTruncate" # its input in that work folder
    "core/latex/preview_build.cpp|std::filesystem::remove" # a preview's work folder (temporary)
    "core/environment/uv_installer.cpp|remove_tree"        # the installer's folder (temporary)
    "core/environment/uv_installer_fetch.cpp|std::filesystem::create_directories" # (temporary)
    "core/environment/uv_installer_fetch.cpp|std::filesystem::permissions" # its folder (temporary)
    "core/environment/uv_installer_fetch.cpp|remove_tree"  # the installer's folder (temporary)
    "core/environment/uv_installer_fetch.cpp|write_file_atomic" # the installer script (temporary)
    "core/environment/installer_download.cpp|ExclusiveFile::create_truncated" # a download's part file, not a project
    "core/environment/installer_download.cpp|create_folders" # a download's folder, not a project
    "core/environment/installer_download.cpp|std::filesystem::rename" # a finished download
    # The build folder ".orvel/build": the TeX engines write it themselves, by path; the mirror
    # refuses it (and ".orvel") as a link before it writes there.
    "core/latex/build_mirror.cpp|Creation::CreateOrTruncate" # a mirrored source in the build folder
    "core/latex/build_mirror.cpp|create_folders"           # the build folder and its sub-folders
    "core/latex/build_mirror.cpp|remove_tree"              # a first build's partial mirror
    "core/latex/compile_pipeline.cpp|std::filesystem::remove" # the last PDF in the build folder
    "core/latex/latex_passes.cpp|std::filesystem::remove"  # Biber's stale control file (build folder)
    # The project's ".venv": uv makes it and writes it by path; the pip shims go beside its programs.
    "core/environment/project_venv.cpp|write_file_atomic"  # a pip shim in .venv/bin
    "core/environment/project_venv.cpp|std::filesystem::permissions" # a pip shim in .venv/bin
    "core/environment/project_venv.cpp|std::filesystem::create_symlink" # a pip link in .venv/bin
    "core/environment/project_venv.cpp|remove_tree"        # a half-made .venv, links never entered
    # A project being made from a template: its folder is new, made by this call a moment before.
    "core/templates/template_project.cpp|create_folders"  # the new folder's parents and contents
    "core/templates/template_project.cpp|std::filesystem::create_directory" # the new folder alone
    "core/templates/template_project.cpp|replace_file_contents" # the template's files
    "core/templates/template_project.cpp|remove_tree"      # the new folder, after a failure
    # Git's own files inside the repository (".git"), which libgit2 itself writes by path: the
    # exclusions, the index, its lock and its temporary; never a file of the user's.
    "core/history/history_repository.cpp|std::filesystem::create_directories" # .git/info
    "core/history/history_repository.cpp|write_file_atomic" # .git/info/exclude
    "core/history/index_lock.cpp|Creation::CreateNew"      # .git/index.lock
    "core/history/index_lock.cpp|std::filesystem::remove"  # .git/index.lock and its temporary
    "core/history/index_lock.cpp|std::filesystem::rename"  # the new index over .git/index
    "core/history/recording.cpp|std::filesystem::remove"   # the index's temporary in .git
    # The skills folder in the home folder and its staging folders beside it: no project is there.
    "core/skills/skill_changes.cpp|std::filesystem::create_directories" # the skills folder
    "core/skills/skill_changes.cpp|remove_tree"            # a skill in the skills folder
    "core/skills/skill_changes.cpp|rename_no_replace"      # a deleted skill, out of the skills folder
    "core/skills/skill_folders.cpp|std::filesystem::create_directories" # a copy in the staging
    "core/skills/skill_folders.cpp|std::filesystem::copy_file" # a copy in the staging
    "core/skills/skill_staging.cpp|std::filesystem::create_directory" # the staging folder
    "core/skills/skill_staging.cpp|rename_no_replace"      # a skill in or out of the skills folder
    "core/skills/skill_staging.cpp|remove_tree"            # the staging folder
    "core/skills/skills_archive.cpp|std::filesystem::create_directories" # the temporary folder
    "core/skills/skills_archive.cpp|rename_no_replace"     # within the temporary folder
    "core/skills/skills_archive.cpp|remove_tree"           # within the temporary folder
    "core/skills/skills_installer.cpp|std::filesystem::create_directories" # the temporary folder
    "core/skills/skills_installer.cpp|std::filesystem::create_directory" # its hidden work folder
    "core/skills/skills_installer.cpp|remove_empty_folder" # its hidden work folder
    "core/skills/skills_installer.cpp|rename_no_replace"   # its work folder, in the temporary folder
    "core/skills/skills_installer.cpp|remove_tree"         # its work folder, in the temporary folder
    # The web service's zips, in the backend's temporary folder; a download's new destination.
    "core/sync/temp_zip.cpp|k_private_new_file"            # a downloaded zip (temporary folder)
    "core/sync/zip_pack.cpp|k_private_new_file"            # a packed zip (temporary folder)
    "core/sync/packed_upload.cpp|remove_file"              # a packed zip (temporary folder)
    "core/sync/project_upload.cpp|remove_file"             # a packed zip (temporary folder)
    "core/sync/project_create.cpp|remove_file"             # a packed zip (temporary folder)
    "core/sync/project_redownload.cpp|remove_file"         # a downloaded zip (temporary folder)
    "core/sync/project_download.cpp|remove_file"           # a downloaded zip (temporary folder)
    "core/sync/project_download.cpp|create_folders"        # the chosen folder a project goes into
    "core/sync/own_folder.hpp|remove_quietly"              # a declaration: it removes through its parent
)

set(offenders "")
set(matched "")
file(GLOB_RECURSE sources "${SOURCE_DIR}/core/*.cpp" "${SOURCE_DIR}/core/*.hpp")
foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
    file(STRINGS "${source}" lines REGEX "${call_pattern}")
    foreach(line IN LISTS lines)
        if(line MATCHES "^[ \t]*//")
            continue()
        endif()
        string(REGEX MATCHALL "${call_pattern}" calls "${line}")
        foreach(call IN LISTS calls)
            # The call's own name: the character before it and the parenthesis dropped, `fs::`
            # spelled out.
            string(REGEX REPLACE "^[^A-Za-z_]" "" call "${call}")
            string(REGEX REPLACE "\\(.*$" "" call "${call}")
            string(REGEX REPLACE "^fs::" "std::filesystem::" call "${call}")
            if("${relative}|${call}" IN_LIST allowed)
                list(APPEND matched "${relative}|${call}")
            else()
                string(STRIP "${line}" stripped)
                list(APPEND offenders "${relative}: ${stripped}")
            endif()
        endforeach()
    endforeach()
endforeach()

set(stale "")
foreach(entry IN LISTS allowed)
    if(NOT entry IN_LIST matched)
        list(APPEND stale "${entry}")
    endif()
endforeach()

if(offenders)
    list(JOIN offenders "\n  " listed)
    message(FATAL_ERROR "core/ writes inside a project only through the descriptor writer "
                        "(core/projects/project_writer.hpp); path-based writes found:\n  ${listed}")
endif()
if(stale)
    list(JOIN stale "\n  " listed)
    message(FATAL_ERROR "cmake/check_path_writes.cmake allows path-based writes that no longer "
                        "exist; remove them from its list:\n  ${listed}")
endif()
message(STATUS "core/ writes by path only where no project is")
