const root = document.getElementById('root');
root.textContent = 'mounted';
root.dataset.mounted = '1';
